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
// not be called from two threads at once. Transcribe may: its callers take
// turns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service/speech.h"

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

// Root mean square of the samples in `range` of `pcm`.
double RootMeanSquare(std::string_view pcm, SampleRange range);

// Below this root mean square (about -60 dBFS) audio is taken as silence and
// not decoded: recognisers invent words in digital silence.
inline constexpr double kSilenceRms = 32;

class Recognizer : public SpeechEngine {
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
  Result<std::vector<RecognizedWord>> Recognize(const Context& ctx, std::string_view pcm,
                                                const SpeechProgress& progress = {});

  // Recognize in turn with other callers; the language is always "en".
  Result<Transcription> Transcribe(const Context& ctx, std::string_view pcm,
                                   std::string_view language,
                                   const SpeechProgress& progress) override;

 private:
  struct Decoder;
  explicit Recognizer(std::unique_ptr<Decoder> decoder);
  std::unique_ptr<Decoder> decoder_;
  std::mutex turn_;
};

}  // namespace zelmar::service
