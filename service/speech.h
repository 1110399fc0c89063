// What the server asks of a speech recogniser: timed words heard in 16 kHz
// mono 16-bit audio, with how far it has come.
//
// Thread safety: Transcribe may be called from several threads at once; an
// engine that decodes one audio at a time makes the others wait their turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::service {

struct RecognizedWord {
  std::string Text;  // as the recogniser spells it, white space included
  int64_t StartMs = 0;
  int64_t EndMs = 0;  // after StartMs
};

struct Transcription {
  std::vector<RecognizedWord> Words;  // in time order
  std::string Language;               // ISO 639-1 code of the speech
};

// Called with the share of the audio decoded so far, from 0 to 1, on any
// thread; it must return quickly.
using SpeechProgress = std::function<void(double fraction)>;

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // The words of `pcm` (little-endian samples at 16 kHz). `language` is the
  // spoken language's code when the caller knows it, else empty (detected).
  // Returns the context's error when it ends first.
  virtual Result<Transcription> Transcribe(const Context& ctx, std::string_view pcm,
                                           std::string_view language,
                                           const SpeechProgress& progress) = 0;
};

}  // namespace zelmar::service
