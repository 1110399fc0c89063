/*
 * Checks how long audio is cut into utterances and what the decoder makes of speech, silence and a
 * cancelled context. The cutting tests use synthetic tones with known quiet stretches, so the
 * expected cuts can be worked out by hand. The speech test sends a spoken sentence through
 * ParseWavUpload into Recognize and compares the words as a share, since the decoder may mishear
 * some. The decoding tests use one shared recognizer, so each must leave it ready for the next.
 */
#include "service/recognizer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service/testing/test_support.h"
#include "service/wav_upload.h"
#include "testsupport/test_folder.h"

namespace zelmar::service {
namespace {

// Little-endian 16-bit samples: a loud tone except in the quiet stretches.
std::string toneWithGaps(size_t total, const std::vector<SampleRange>& quiet) {
  std::string pcm(total * 2, '\0');
  for (size_t i = 0; i < total; ++i) {
    bool silent = false;
    for (const SampleRange& q : quiet) silent = silent || (i >= q.Begin && i < q.End);
    // A step of 0.2 radians gives a period of about 31 samples. Each 160-sample frame holds about
    // five periods, so loud frames have nearly equal energy and the silent ones stand out with
    // zero.
    auto s = static_cast<int16_t>(silent ? 0 : 8000 * std::sin(i * 0.2));
    std::memcpy(&pcm[2 * i], &s, 2);
  }
  return pcm;
}

TEST(SplitUtterances, CutsInsideTheQuietStretches) {
  // Limits of 1 to 2 seconds keep the signal small; the rule is the same at 15 to 30.
  const size_t kMin = 16000;
  const size_t kMax = 32000;
  struct SplitCase {
    std::string_view name;
    size_t total;
    std::vector<SampleRange> quiet;
  };
  // In "one quiet stretch" the first cut is sought in frames 100 to 199. Silence starts at frame
  // 150 (24000 / 160), so the cut is (150 + 10) * 160 = 25600, and the remaining 24400 samples fit
  // in one range. "several" is cut at 21600, 46720 and 71680 in the same way.
  const SplitCase cases[] = {
      {"short audio is one utterance", 20000, {}},
      {"exactly the limit is one utterance", 32000, {}},
      {"one quiet stretch", 50000, {{24000, 28000}}},
      {"several", 90000, {{20000, 24000}, {45000, 50000}, {70000, 74000}}},
      {"no quiet stretch still cuts within the limit", 70000, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pcm = toneWithGaps(c.total, c.quiet);
    std::vector<SampleRange> ranges = SplitUtterances(pcm, kMin, kMax);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().Begin, 0u);
    EXPECT_EQ(ranges.back().End, c.total);
    for (size_t i = 0; i < ranges.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LE(ranges[i].End - ranges[i].Begin, kMax);
      if (i > 0) {
        // Together with the checks on the first Begin and the last End, this shows that the ranges
        // cover every sample exactly once.
        EXPECT_EQ(ranges[i].Begin, ranges[i - 1].End);
      }
      // The last range ends where the audio ends, which need not be quiet.
      if (i + 1 == ranges.size()) continue;
      // Every cut but the last range's end lies in silence when there is some.
      if (c.quiet.empty()) continue;
      bool inQuiet = false;
      for (const SampleRange& q : c.quiet) {
        inQuiet = inQuiet || (ranges[i].End >= q.Begin && ranges[i].End < q.End);
      }
      EXPECT_TRUE(inQuiet) << "cut at " << ranges[i].End;
    }
  }
}

TEST(Recognizer, LoadNamesAMissingModelFile) {
  RecognizerModel model = RecognizerModel::InFolder(kDefaultModelFolder);
  // Load checks the acoustic and language models before the dictionary, so the expected message
  // appears only where the default model is installed.
  model.Dictionary = "/nonexistent/cmudict.dict";
  Result<std::unique_ptr<Recognizer>> r = Recognizer::Load(model);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "recognizer: model file /nonexistent/cmudict.dict is missing");
}

using TempDir = testsupport::TestFolder;

std::vector<std::string> splitWords(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(Recognizer, HearsSpokenWordsWithOrderedTimesInsideTheAudio) {
  constexpr std::string_view kSpoken = "the weather is nice today and we will walk to the park";
  TempDir dir;
  Result<std::string> wav = testing::Speak(kSpoken, dir.path());
  ASSERT_TRUE(wav) << wav.error().Message();
  Result<PcmAudio> audio = ParseWavUpload(*wav);
  ASSERT_TRUE(audio) << audio.error().Message();

  Result<std::vector<RecognizedWord>> words =
      testing::SharedRecognizer().Recognize(Context::Background(), audio->Samples);
  ASSERT_TRUE(words) << words.error().Message();
  ASSERT_FALSE(words->empty());

  // A multiset, because "the" is spoken twice: each match is erased below, so one heard "the"
  // cannot count for both.
  std::multiset<std::string> heard;
  for (size_t i = 0; i < words->size(); ++i) {
    const RecognizedWord& w = (*words)[i];
    SCOPED_TRACE(w.Text);
    heard.insert(w.Text);
    EXPECT_GE(w.StartMs, 0);
    EXPECT_LT(w.StartMs, w.EndMs);
    EXPECT_LE(w.EndMs, audio->DurationMs);
    EXPECT_EQ(w.Text.find_first_of("<[(+"), std::string::npos);  // no fillers, no variants
    if (i > 0) {
      // Touching is allowed: a word's end is its last frame plus one, which can equal the next
      // word's first frame.
      EXPECT_GE(w.StartMs, (*words)[i - 1].EndMs);
    }
  }
  std::vector<std::string> spoken = splitWords(kSpoken);
  size_t found = 0;
  for (const std::string& w : spoken) {
    if (auto it = heard.find(w); it != heard.end()) {
      heard.erase(it);
      ++found;
    }
  }
  // Integer form of at least 70 percent. The sentence has 12 words, so found * 10 must reach 84,
  // which takes 9 words.
  EXPECT_GE(found * 10, spoken.size() * 7) << "found " << found << " of " << spoken.size();
}

TEST(Recognizer, HearsNothingInSilence) {
  // Digital silence, and a faint hiss far below speech.
  std::string zeros(16000 * 2 * 2, '\0');
  std::string hiss(16000 * 2 * 2, '\0');
  for (size_t i = 0; i < hiss.size() / 2; ++i) {
    // The values run evenly from -8 to 8, a root mean square of about 4.9. That is below the
    // recognizer's limit of 32, so the hiss is skipped before decoding. Subtracting 8 makes s an
    // int; the two bytes copied are its low half on a little-endian host.
    auto s = static_cast<int16_t>((i * 7919) % 17) - 8;
    std::memcpy(&hiss[2 * i], &s, 2);
  }
  for (const std::string* pcm : {&zeros, &hiss}) {
    Result<std::vector<RecognizedWord>> words =
        testing::SharedRecognizer().Recognize(Context::Background(), *pcm);
    ASSERT_TRUE(words) << words.error().Message();
    EXPECT_TRUE(words->empty());
  }
}

TEST(Recognizer, AnEndedContextStopsTheDecoding) {
  // Five seconds of loud tone form a single utterance that would be decoded, so the empty result
  // must come from the context check ahead of it.
  std::string pcm = toneWithGaps(16000 * 5, {});
  CancelableContext ended = WithCancel(Context::Background());
  ended.cancel();
  Result<std::vector<RecognizedWord>> words = testing::SharedRecognizer().Recognize(ended.ctx, pcm);
  ASSERT_FALSE(words);
  EXPECT_TRUE(Is(words.error(), ErrCanceled()));
  // The decoder is still usable afterwards.
  EXPECT_TRUE(testing::SharedRecognizer().Recognize(Context::Background(), pcm.substr(0, 32000)));
}

}  // namespace
}  // namespace zelmar::service
