/*
 * Checks how recognised words are grouped into cues, using hand-made word timings instead of
 * audio. The first test compares whole cue lists, identities included, for each rule on pauses,
 * length, clamping and overlap. The second forces merging with a small limit and checks what must
 * survive it: order, rising times and every word.
 */
#include "service/cues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelmar::service {
namespace {

struct WantCue {
  int64_t startMs;
  int64_t endMs;
  std::string_view text;
};

struct CueCase {
  std::string_view name;
  std::vector<RecognizedWord> words;
  int64_t audioMs;
  std::vector<WantCue> want;
};

TEST(GroupCues, BreaksAtPausesAndKeepsCuesShort) {
  // In the short-pause case, c follows b by 100 ms when the cue is 2600 ms long, past both 80 and
  // 2500, so it splits; d follows by only 10. In the overlong case, e would stretch the cue to
  // 5600 ms, so it is cut at the only pause, the 60 ms before b, and 5600 - 1060 = 4540 fits. In
  // the overlap case, "three" starts before "two" ends, which makes the pause negative, and the
  // cue keeps the later end, 2000.
  const CueCase cases[] = {
      {"no words", {}, 1000, {}},
      {"running words stay together",
       {{"one", 100, 400}, {"two", 400, 700}, {"three", 750, 1200}},
       2000,
       {{100, 1200, "one two three"}}},
      {"a long pause starts a cue",
       {{"one", 0, 500}, {"two", 1300, 1600}},
       2000,
       {{0, 500, "one"}, {1300, 1600, "two"}}},
      {"a pause just short of long does not",
       {{"one", 0, 500}, {"two", 1299, 1600}},
       2000,
       {{0, 1600, "one two"}}},
      {"a short pause splits a cue once it is long enough",
       {{"a", 0, 1000}, {"b", 1000, 2600}, {"c", 2700, 3000}, {"d", 3010, 3200}},
       4000,
       {{0, 2600, "a b"}, {2700, 3200, "c d"}}},
      {"an overlong cue is cut at its longest pause",
       {{"a", 0, 1000}, {"b", 1060, 2000}, {"c", 2000, 2400}, {"d", 2400, 4500}, {"e", 4500, 5600}},
       6000,
       {{0, 1000, "a"}, {1060, 5600, "b c d e"}}},
      {"running words overflowing the limit are cut before the overflow",
       {{"a", 0, 2000}, {"b", 2000, 4000}, {"c", 4000, 6000}},
       7000,
       {{0, 4000, "a b"}, {4000, 6000, "c"}}},
      {"a single word longer than the limit stays whole",
       {{"aaa", 0, 7000}},
       8000,
       {{0, 7000, "aaa"}}},
      {"ends are clamped to the audio and later words dropped",
       {{"one", 0, 500}, {"two", 500, 1100}, {"three", 1200, 1300}},
       1000,
       {{0, 1000, "one two"}}},
      {"overlapping words keep starts and ends rising",
       {{"one", 0, 900}, {"two", 1800, 2000}, {"three", 1700, 1750}},
       3000,
       {{0, 900, "one"}, {1800, 2000, "two three"}}},
  };
  for (const CueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The default limit of 10,000 cues is far above these cases, so no merging takes part here.
    model::List<model::SubtitleSegment> cues = GroupCues(c.words, c.audioMs);
    // Stops the test on a mismatch, because the loop reads c.want at the same index.
    ASSERT_EQ(cues.size(), c.want.size());
    for (size_t i = 0; i < cues.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cues[i].ID, "seg-" + std::to_string(i + 1));
      EXPECT_EQ(cues[i].StartMs, c.want[i].startMs);
      EXPECT_EQ(cues[i].EndMs, c.want[i].endMs);
      EXPECT_EQ(cues[i].Text, c.want[i].text);
    }
  }
}

TEST(GroupCues, NeverHandsOutMoreCuesThanAllowed) {
  // Words a second apart would each make a cue of their own.
  std::vector<RecognizedWord> words;
  // Each word ends 900 ms before the next begins, over the 800 ms that starts a new cue, so there
  // are 25 cues before merging. Joining neighbours in pairs takes them to 13 and then to 7, which
  // is within 10.
  for (int i = 0; i < 25; ++i) words.push_back({"w" + std::to_string(i), i * 1000, i * 1000 + 100});
  model::List<model::SubtitleSegment> cues = GroupCues(words, 30'000, 10);
  ASSERT_LE(cues.size(), 10u);
  ASSERT_FALSE(cues.empty());
  std::string all;
  for (size_t i = 0; i < cues.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(cues[i].StartMs, cues[i - 1].StartMs);
      EXPECT_GE(cues[i].EndMs, cues[i - 1].EndMs);
      all += ' ';
    }
    EXPECT_LT(cues[i].StartMs, cues[i].EndMs);
    all += cues[i].Text;
  }
  // Every word survives, in order.
  std::string want;
  for (size_t i = 0; i < words.size(); ++i) want += (i ? " " : "") + words[i].Text;
  EXPECT_EQ(all, want);
  // The last word, number 24, runs from 24,000 to 24,100 ms, and merging must keep that end.
  EXPECT_EQ(cues.back().EndMs, 24'100);
}

}  // namespace
}  // namespace zelmar::service
