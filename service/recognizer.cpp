/*
 * Turns 16-bit PCM into words with source times. The audio is cut into ranges at quiet spots, each
 * range loud enough goes through the decoder, and the decoder's frame numbers, which start anew
 * with each utterance, become source times by adding the range's offset. Load builds the one
 * decoder an instance owns; Transcribe holds a mutex around Recognize, which takes no lock itself.
 */
#include "service/recognizer.h"

#include <pocketsphinx.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zelmar::service {

namespace {

constexpr size_t kFrameSamples = 160;      // 10 ms, the decoder's frame rate
constexpr size_t kQuietWindowFrames = 20;  // 200 ms
// Short enough that a cancellation waits for at most a few seconds of
// decoding, long enough that few words are cut.
constexpr size_t kMinUtteranceSamples = 5 * 16000;
constexpr size_t kMaxUtteranceSamples = 15 * 16000;
// This, kMsPerFrame and kFrameSamples express the same rate (160 / 16 = 10 ms), so they have to
// change together.
constexpr int64_t kSamplesPerMs = 16;
constexpr int64_t kMsPerFrame = 10;

// Copies bytes 2i and 2i + 1, as the char data need not be aligned for int16_t. Nothing checks i
// here; callers keep it within the buffer.
int16_t sampleAt(std::string_view pcm, size_t i) {
  int16_t s;
  std::memcpy(&s, pcm.data() + 2 * i, sizeof s);  // the hosts we build for are little-endian
  return s;
}

// Words the decoder reports that nobody said: sentence marks, silence and
// noise models ("<s>", "<sil>", "[NOISE]", "++BREATH++").
bool isFiller(std::string_view word) {
  // The empty test comes first because front() needs a character.
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// "the(2)" names the second pronunciation of "the".
std::string_view withoutVariant(std::string_view word) {
  size_t paren = word.find('(');
  // A word that begins with a parenthesis stays whole, so it is not cut down to nothing.
  return paren == std::string_view::npos || paren == 0 ? word : word.substr(0, paren);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

RecognizerModel RecognizerModel::InFolder(std::string_view dir) {
  std::string base(dir);
  return {base + "/en-us", base + "/en-us.lm.bin", base + "/cmudict-en-us.dict"};
}

std::vector<SampleRange> SplitUtterances(std::string_view pcm, size_t minSamples,
                                         size_t maxSamples) {
  // An odd last byte is left out. Callers must pass minSamples <= maxSamples and a maxSamples of
  // at least 1: the frame count below is an unsigned difference, and clamp needs its bounds in
  // order.
  size_t total = pcm.size() / 2;
  std::vector<SampleRange> ranges;
  size_t begin = 0;
  while (total - begin > maxSamples) {
    // Mean square energy of each frame from the earliest to the latest cut.
    size_t firstFrame = (begin + minSamples) / kFrameSamples;
    // Frames count from the start of pcm and lastFrame is exclusive, so the samples read lie below
    // begin + maxSamples, which the loop condition keeps below total. With begin 0, limits of 5 s
    // and 15 s give frames 500 to 1499.
    size_t lastFrame = (begin + maxSamples) / kFrameSamples;
    std::vector<double> energy;
    energy.reserve(lastFrame - firstFrame);
    for (size_t f = firstFrame; f < lastFrame; ++f) {
      double sum = 0;
      for (size_t i = f * kFrameSamples; i < (f + 1) * kFrameSamples; ++i) {
        double s = sampleAt(pcm, i);
        sum += s * s;
      }
      energy.push_back(sum / kFrameSamples);
    }
    // The quietest window; the cut goes in its middle.
    size_t window = std::min(kQuietWindowFrames, energy.size());
    double run = 0;
    for (size_t i = 0; i < window; ++i) run += energy[i];
    double best = run;
    size_t bestStart = 0;
    for (size_t i = window; i < energy.size(); ++i) {
      // Slides the window by one frame: at i = 20 a window of 20 covers entries 1 to 20. The
      // strict comparison keeps the earliest of equally quiet windows.
      run += energy[i] - energy[i - window];
      if (run < best) {
        best = run;
        bestStart = i - window + 1;
      }
    }
    // With firstFrame 500, bestStart 100 and a window of 20, the cut is (500 + 100 + 10) * 160 =
    // 97600, which is 6.1 s.
    size_t cut = (firstFrame + bestStart + window / 2) * kFrameSamples;
    // The lower bound makes every round advance, so the loop ends even with tiny limits.
    cut = std::clamp(cut, begin + 1, begin + maxSamples);
    ranges.push_back({begin, cut});
    begin = cut;
  }
  // The rest may be shorter than minSamples; empty audio gives no ranges.
  if (begin < total) ranges.push_back({begin, total});
  return ranges;
}

double RootMeanSquare(std::string_view pcm, SampleRange range) {
  if (range.End <= range.Begin) return 0;
  double sum = 0;
  for (size_t i = range.Begin; i < range.End; ++i) {
    double v = sampleAt(pcm, i);
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(range.End - range.Begin));
}

struct Recognizer::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  // Either pointer is still null when Load gives up halfway.
  ~Decoder() {
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

Recognizer::Recognizer(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
// Defined here because unique_ptr needs the complete Decoder to delete it.
Recognizer::~Recognizer() = default;

Result<std::unique_ptr<Recognizer>> Recognizer::Load(const RecognizerModel& model) {
  for (const std::string* path : {&model.AcousticModel, &model.LanguageModel, &model.Dictionary}) {
    if (!exists(*path)) return Fail(Errorf("recognizer: model file %s is missing", *path));
  }
  auto decoder = std::make_unique<Decoder>();
  // Silence stays in the features, so frame numbers are source times; the
  // decoder's own log would flood standard output.
  decoder->config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.AcousticModel.c_str(), "-lm",
                  model.LanguageModel.c_str(), "-dict", model.Dictionary.c_str(), "-remove_silence",
                  "no", "-logfn", "/dev/null", nullptr);
  if (decoder->config == nullptr) return Fail(Error::New("recognizer: invalid decoder settings"));
  decoder->ps = ps_init(decoder->config);
  if (decoder->ps == nullptr) {
    return Fail(Errorf("recognizer: the decoder refused the model in %s", model.AcousticModel));
  }
  return std::unique_ptr<Recognizer>(new Recognizer(std::move(decoder)));
}

Result<Transcription> Recognizer::Transcribe(const Context& ctx, std::string_view pcm,
                                             std::string_view /*language*/,
                                             const SpeechProgress& progress) {
  std::lock_guard turn(turn_);
  Result<std::vector<RecognizedWord>> words = Recognize(ctx, pcm, progress);
  if (!words) return Fail(words.error());
  return Transcription{std::move(*words), "en"};
}

Result<std::vector<RecognizedWord>> Recognizer::Recognize(const Context& ctx, std::string_view pcm,
                                                          const SpeechProgress& progress) {
  ps_decoder_t* ps = decoder_->ps;
  std::vector<RecognizedWord> words;
  std::vector<int16_t> buffer;
  auto total = static_cast<double>(pcm.size() / 2);
  for (const SampleRange& range :
       SplitUtterances(pcm, kMinUtteranceSamples, kMaxUtteranceSamples)) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (progress && total > 0) progress(static_cast<double>(range.Begin) / total);
    if (RootMeanSquare(pcm, range) < kSilenceRms) continue;
    // Each utterance goes in whole: the model's batch normalisation needs
    // all of it, and fed in pieces the decoder hears far worse.
    size_t n = range.End - range.Begin;
    buffer.resize(n);
    std::memcpy(buffer.data(), pcm.data() + 2 * range.Begin, 2 * n);
    if (ps_start_utt(ps) < 0) return Fail(Error::New("recognizer: cannot start an utterance"));
    if (ps_process_raw(ps, buffer.data(), n, FALSE, TRUE) < 0) {
      // Closes the utterance, so that a later call can start one on this same decoder.
      ps_end_utt(ps);
      return Fail(Error::New("recognizer: decoding failed"));
    }
    if (ps_end_utt(ps) < 0) return Fail(Error::New("recognizer: decoding failed"));

    auto offsetMs = static_cast<int64_t>(range.Begin) / kSamplesPerMs;
    int64_t rangeEndMs = static_cast<int64_t>(range.End) / kSamplesPerMs;
    // ps_seg_next frees the iterator when it reaches the end; leaving this loop early would need
    // ps_seg_free.
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      const char* raw = ps_seg_word(seg);
      std::string_view word = raw ? withoutVariant(raw) : std::string_view();
      if (isFiller(word)) continue;
      int startFrame = 0;
      int endFrame = 0;
      ps_seg_frames(seg, &startFrame, &endFrame);
      int64_t start = offsetMs + int64_t{startFrame} * kMsPerFrame;
      // endFrame is inclusive, hence the + 1. At offset 6100, frames 12 to 40 give 6220 to 6510
      // ms. The range's end caps the word, and one left without length is dropped.
      int64_t end = std::min(offsetMs + (int64_t{endFrame} + 1) * kMsPerFrame, rangeEndMs);
      if (end <= start) continue;
      words.push_back({std::string(word), start, end});
    }
  }
  // Reached only on success; for empty audio it is the sole report.
  if (progress) progress(1);
  return words;
}

}  // namespace zelmar::service
