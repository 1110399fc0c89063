// The Whisper recogniser: a worker process (service/whisper/worker.py, on
// the CTranslate2 runtime) that this engine starts, feeds and supervises.
//
// Audio is cut at its quietest moments into chunks of at most 28 seconds
// (Whisper hears 30 at a time); the chunks of every caller share one queue
// and the worker decodes up to Slots of them at once, so one long audio
// uses every core and several callers are served side by side. A chunk is
// decoded alone, so the words do not depend on how many run at once, and
// cuts fall in pauses, so no word is cut in two or heard twice. The
// language is detected once per audio from its first chunks with sound
// unless the caller names it.
//
// The worker dies with the service (parent-death signal) and ends when its
// input closes. A worker that stops fails the audio in progress with
// "speech recogniser stopped: ..." and is started again for the next one.
// A cancelled caller returns at once; its chunks still queued are dropped
// and the worker is told to stop the ones it is decoding.
//
// Thread safety: Transcribe may be called from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/speech.h"

namespace zelmar::service {

// Multilingual, about 150 MB; the figures that chose it are in the README.
inline constexpr std::string_view kDefaultWhisperModel = "openai/whisper-base";

struct WhisperOptions {
  std::string Python = "python3";  // an interpreter with faster_whisper importable
  std::string Worker;              // path of worker.py
  // A hub name ("openai/whisper-base", or "whisper-base") or a folder.
  std::string Model = "openai/whisper-base";
  std::string CacheDir;  // downloads and converted models
  // Chunks decoded at once, and the cores each uses; 0 chooses from the
  // machine's cores.
  int Slots = 0;
  int ThreadsPerSlot = 0;
  // Beam width of the decoder (1 is greedy).
  int Beam = 5;
};

class WhisperEngine : public SpeechEngine {
 public:
  // Starts the worker and waits until its model is ready (a first use
  // downloads it; the worker reports that on standard error). Errors:
  // "speech recogniser: <the worker's reason>", or how it ended.
  static Result<std::unique_ptr<WhisperEngine>> Start(WhisperOptions options);
  ~WhisperEngine() override;
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  Result<Transcription> Transcribe(const Context& ctx, std::string_view pcm,
                                   std::string_view language,
                                   const SpeechProgress& progress) override;

  // The worker's process id, for tests that end it.
  int WorkerPid() const;

  struct Impl;

 private:
  explicit WhisperEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmar::service
