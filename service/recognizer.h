// Offline speech recognition of 16 kHz mono 16-bit audio with the
// pocketsphinx decoder and its en-us model: timed words in source
// milliseconds.
//
// Long audio is decoded in utterances of 5 to 15 seconds, cut at the
// quietest moment in that span, so memory stays bounded and times stay
// exact (every utterance knows its offset in the source). Cancellation is
// noticed between utterances.
//
// Thread safety: a Recognizer decodes one audio at a time; Recognize must
// not be called from two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::service {

// Where the model files lie.
struct RecognizerModel {
  std::string AcousticModel;  // folder
  std::string LanguageModel;  // .lm.bin file
  std::string Dictionary;     // .dict file

  // The layout of Debian's package: <dir>/en-us, <dir>/en-us.lm.bin, <dir>/cmudict-en-us.dict.
  static RecognizerModel InFolder(std::string_view dir);
};

inline constexpr std::string_view kDefaultModelFolder = "/usr/share/pocketsphinx/model/en-us";

struct RecognizedWord {
  std::string Text;  // lower case, as the dictionary spells it
  int64_t StartMs = 0;
  int64_t EndMs = 0;  // after StartMs
};

// A stretch of samples decoded as one utterance, [Begin, End).
struct SampleRange {
  size_t Begin = 0;
  size_t End = 0;
  bool operator==(const SampleRange&) const = default;
};

// Cuts `sampleCount` samples of `pcm` (little-endian 16-bit) into
// consecutive utterances of at most `maxSamples`, each cut placed at the
// quietest 200 ms between `minSamples` and `maxSamples` after the previous cut.
std::vector<SampleRange> SplitUtterances(std::string_view pcm, size_t minSamples,
                                         size_t maxSamples);

class Recognizer {
 public:
  // Loads the model (about a second). Errors name the missing file or the
  // decoder's refusal.
  static Result<std::unique_ptr<Recognizer>> Load(const RecognizerModel& model);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // The words heard in `pcm` (little-endian 16-bit samples at 16 kHz), in
  // time order, fillers and silences left out. Returns the context's error
  // when it ends first (checked before each utterance).
  Result<std::vector<RecognizedWord>> Recognize(const Context& ctx, std::string_view pcm);

 private:
  struct Decoder;
  explicit Recognizer(std::unique_ptr<Decoder> decoder);
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace zelmar::service
