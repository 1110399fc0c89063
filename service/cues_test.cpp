/*
 * Checks what GroupCues returns for timed words, through its public result alone. The first test
 * runs a table of small inputs, each aimed at one grouping rule, and then a long unbroken run of
 * words checked for limits and lost words rather than exact cues. The second test forces the cap
 * on the number of cues and checks that merging keeps the order and the words.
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
  // A leading space in one text switches GroupCues to joining pieces for the whole case, so a text
  // without one is then glued to the word before it.
  std::vector<RecognizedWord> words;
  int64_t audioMs;
  std::vector<WantCue> want;
};

TEST(GroupCues, BreaksWherePeopleReadAndKeepsCuesReadable) {
  // Forty words of six characters a quarter second apart, without pauses.
  std::vector<RecognizedWord> runOn;
  // Each word ends 10 ms before the next starts, less than kCueShortPauseMs, and none ends in
  // punctuation, so only the size limits can split the run.
  for (int i = 0; i < 40; ++i)
    runOn.push_back({" word" + std::to_string(i % 10), i * 250, i * 250 + 240});
  // A gap from 500 to 1299 is 799 ms, one short of kCuePauseMs. In the overlong case "five" would
  // end 7500 ms after the start, past 7000; the cut after "two." scores 10 + 2000 + 2 = 2012,
  // against 3 for the one after "Three".
  const CueCase cases[] = {
      {"no words", {}, 1000, {}},
      {"running words stay together",
       {{"one", 100, 400}, {"two", 400, 700}, {"three", 750, 1200}},
       2000,
       {{100, 1200, "one two three"}}},
      {"a long pause starts a cue",
       {{"one", 0, 800}, {"two", 1700, 2600}},
       3000,
       {{0, 800, "one"}, {1700, 2600, "two"}}},
      {"a pause just short of long does not",
       {{"one", 0, 500}, {"two", 1299, 1600}},
       2000,
       {{0, 1600, "one two"}}},
      {"a sentence's end starts a cue once the cue can be read",
       {{" It", 0, 300}, {" rains.", 300, 1300}, {" We", 1320, 1600}, {" stay.", 1600, 2400}},
       3000,
       {{0, 1300, "It rains."}, {1320, 2400, "We stay."}}},
      {"a clause's end with a pause splits a long cue",
       {{" a", 0, 1000},
        {" b", 1000, 2000},
        {" c,", 2000, 3600},
        {" d", 3700, 4000},
        {" e", 4000, 4700}},
       5000,
       {{0, 3600, "a b c,"}, {3700, 4700, "d e"}}},
      {"an overlong cue is cut at a sentence's end rather than at the overflow",
       {{" One", 0, 500},
        {" two.", 500, 1000},
        {" Three", 1010, 3000},
        {" four", 3000, 5000},
        {" five", 5000, 7500}},
       8000,
       {{0, 1000, "One two."}, {1010, 7500, "Three four five"}}},
      {"a single word longer than the limit stays whole",
       {{"aaa", 0, 7500}},
       8000,
       {{0, 7500, "aaa"}}},
      {"pieces without a leading space stay in their word",
       {{" Hello", 0, 400}, {",", 400, 450}, {" world", 500, 900}, {"!", 900, 950}},
       1000,
       {{0, 950, "Hello, world!"}}},
      {"a short cue is held into the silence after it",
       {{"yes", 0, 200}, {"no", 2000, 2900}},
       3000,
       {{0, 700, "yes"}, {2000, 2900, "no"}}},
      {"a short cue with no room after it joins the cue before",
       {{" We", 0, 400}, {" left.", 400, 1500}, {" Go", 1500, 1700}},
       1700,
       {{0, 1700, "We left. Go"}}},
      {"ends are clamped to the audio and later words dropped",
       {{"one", 0, 500}, {"two", 500, 1100}, {"three", 1200, 1300}},
       1000,
       {{0, 1000, "one two"}}},
      {"overlapping words keep starts and ends rising",
       {{"one", 0, 900}, {"two", 1800, 2000}, {"three", 1700, 1750}},
       3000,
       {{0, 900, "one"}, {1800, 2500, "two three"}}},
  };
  for (const CueCase& c : cases) {
    SCOPED_TRACE(c.name);
    model::List<model::SubtitleSegment> cues = GroupCues(c.words, c.audioMs);
    // Stops here on a mismatch, since the loop below indexes want by the cue's position.
    ASSERT_EQ(cues.size(), c.want.size());
    for (size_t i = 0; i < cues.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(cues[i].ID, "seg-" + std::to_string(i + 1));
      EXPECT_EQ(cues[i].StartMs, c.want[i].startMs);
      EXPECT_EQ(cues[i].EndMs, c.want[i].endMs);
      EXPECT_EQ(cues[i].Text, c.want[i].text);
    }
  }

  // Words that run on are cut into cues of at most two lines and seven
  // seconds, at word boundaries, and every cue keeps its words' times.
  model::List<model::SubtitleSegment> cues = GroupCues(runOn, 11'000);
  // Fourteen words take 14 * 5 + 13 = 83 characters and a fifteenth would make 89, so the cues
  // hold 13, 13 and 14 words.
  ASSERT_GT(cues.size(), 1u);
  std::string all;
  size_t words = 0;
  for (const model::SubtitleSegment& cue : cues) {
    SCOPED_TRACE(cue.Text);
    EXPECT_LE(cue.Text.size(), kCueMaxChars);
    EXPECT_LE(cue.EndMs - cue.StartMs, kCueMaxMs);
    ASSERT_FALSE(cue.Words.empty());
    EXPECT_EQ(cue.Words.front().StartMs, cue.StartMs);
    std::string spelled;
    for (const model::TimedWord& w : cue.Words) {
      EXPECT_GE(w.StartMs, cue.StartMs);
      EXPECT_LE(w.EndMs, cue.EndMs);
      spelled += (spelled.empty() ? "" : " ") + w.Text;
    }
    EXPECT_EQ(spelled, cue.Text);
    words += cue.Words.size();
    all += (all.empty() ? "" : " ") + cue.Text;
  }
  EXPECT_EQ(words, runOn.size());
  EXPECT_EQ(all.substr(0, 12), "word0 word1 ");
}

TEST(GroupCues, NeverHandsOutMoreCuesThanAllowed) {
  // Words a second apart would each make a cue of their own.
  std::vector<RecognizedWord> words;
  for (int i = 0; i < 25; ++i) words.push_back({"w" + std::to_string(i), i * 1000, i * 1000 + 100});
  model::List<model::SubtitleSegment> cues = GroupCues(words, 30'000, 10);
  // Pauses of 900 ms give 25 cues; joining neighbours in rounds leaves 13, then 7, so the result
  // falls below the cap.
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
  // The last word, a tenth of a second long, is held long enough to read.
  EXPECT_EQ(cues.back().EndMs, 24'700);
}

}  // namespace
}  // namespace zelmar::service
