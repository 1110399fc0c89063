/*
 * Runs WhisperEngine end to end against a real worker and model, with speech made by
 * testing::Speak and unpacked to raw 16 kHz, 16-bit, single-channel samples. Tests that leave the
 * engine as they found it share one from sharedEngine(), since each start loads the model again;
 * those that change the slots, kill the worker or expect a failed start make their own. Recognised
 * words pass through normalised() before they are matched, because case and punctuation are the
 * model's choice.
 */
#include "service/whisper_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/testing/test_support.h"
#include "service/wav_upload.h"

namespace zelmar::service {
namespace {

using namespace std::chrono_literals;

// The smallest model that shows the behaviour, from the hub by name; the
// cache outlives the test program so it is fetched and converted once.
constexpr std::string_view kTestModel = "openai/whisper-tiny";

// Slots and threads are fixed instead of left at 0, so three chunks can be decoded at once
// whatever cores the machine has, and the parallel test compares like with like.
WhisperOptions testOptions() {
  WhisperOptions o;
  o.Python = ZELMAR_SPEECH_PYTHON;
  o.Worker = ZELMAR_SPEECH_WORKER;
  o.Model = std::string(kTestModel);
  o.CacheDir = ZELMAR_SPEECH_TEST_CACHE;
  o.Slots = 3;
  o.ThreadsPerSlot = 1;
  return o;
}

// The static is built on the first call, whichever test makes it, and C++ lets one thread build it
// while others wait. A failed start ends the program, since there would be no engine to return a
// reference to.
WhisperEngine& sharedEngine() {
  static std::unique_ptr<WhisperEngine> engine = [] {
    Result<std::unique_ptr<WhisperEngine>> e = WhisperEngine::Start(testOptions());
    if (!e) {
      std::fprintf(stderr, "cannot start the Whisper engine: %s\n", e.error().Message().c_str());
      std::abort();
    }
    // The pointer sits inside the Result and cannot be copied, so it is moved out explicitly.
    return std::move(*e);
  }();
  return *engine;
}

// A folder with a unique name that is deleted with its contents at the end of the scope. Declare
// it before anything that still uses its path during destruction.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelmar-whisper-XXXXXX");
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The samples of a spoken WAV file.
std::string samplesOf(const std::string& wav) {
  // The samples are copied out, so the result does not depend on `wav` staying alive. The check is
  // an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value; a
  // bad file gives an empty string.
  Result<PcmAudio> audio = ParseWavUpload(wav);
  EXPECT_TRUE(audio) << audio.error().Message();
  return audio ? std::string(audio->Samples) : std::string();
}

// Lower-case letters of the words, punctuation dropped; Cyrillic kept.
std::vector<std::string> normalised(const std::vector<RecognizedWord>& words) {
  std::vector<std::string> out;
  for (const RecognizedWord& w : words) {
    std::string s;
    for (size_t i = 0; i < w.Text.size(); ++i) {
      auto c = static_cast<unsigned char>(w.Text[i]);
      // Bytes from 0x80 up are parts of multi-byte UTF-8 characters and are copied untouched, as
      // isalnum and tolower look at one byte at a time. So " Stella," becomes "stella", while a
      // Cyrillic capital stays a capital.
      if (c >= 0x80) {
        s += w.Text[i];
      } else if (std::isalnum(c)) {
        s += static_cast<char>(std::tolower(c));
      }
    }
    // An entry of punctuation alone leaves nothing and is dropped, so positions here need not
    // match those in `words`.
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// Splits at spaces; leading, trailing and repeated spaces give no empty words.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Counts the spoken words that were heard, in any order. `heard` is taken by value so that each
// match can be erased: "her" spoken twice but heard once counts once.
size_t found(const std::vector<std::string>& spoken, std::vector<std::string> heard) {
  size_t n = 0;
  for (const std::string& w : spoken) {
    if (auto it = std::find(heard.begin(), heard.end(), w); it != heard.end()) {
      heard.erase(it);
      ++n;
    }
  }
  return n;
}

// Each word must last some time, end within the audio and start no earlier than the one before.
// Only starts are compared between neighbours, so words may overlap.
void expectTimed(const std::vector<RecognizedWord>& words, int64_t audioMs) {
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].Text);
    EXPECT_LT(words[i].StartMs, words[i].EndMs);
    EXPECT_LE(words[i].EndMs, audioMs);
    if (i > 0) {
      EXPECT_GE(words[i].StartMs, words[i - 1].StartMs);
    }
  }
}

TEST(WhisperEngine, HearsTheSpokenLanguageWithWordTimes) {
  struct Case {
    std::string_view name;
    std::string_view text;  // as spoken; compared in lower case
    bool russian;
    std::string_view language;
  };
  const Case cases[] = {
      {"English", "please call stella and ask her to bring these things with her from the store",
       false, "en"},
      {"Russian", "завтра утром мы поедем в горы и все дети ждут эту поездку", true, "ru"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    Result<std::string> wav = testing::Speak(c.text, dir.path(), c.russian);
    ASSERT_TRUE(wav) << wav.error().Message();
    std::string pcm = samplesOf(*wav);
    std::vector<double> shares;
    // The empty language leaves detection to the engine. The callback fills a plain vector without
    // a lock, so the test relies on progress calls not overlapping and on none coming after
    // Transcribe returns.
    Result<Transcription> t = sharedEngine().Transcribe(Context::Background(), pcm, "",
                                                        [&](double f) { shares.push_back(f); });
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Language, c.language);
    std::vector<std::string> spoken = split(c.text);
    std::vector<std::string> heard = normalised(t->Words);
    // Russian in lower case needs the same folding as the text.
    if (c.russian) {
      // The pieces are joined exactly as they came, and the two words looked for stand inside the
      // sentence, where no capital is expected.
      std::string all;
      for (const RecognizedWord& w : t->Words) all += w.Text;
      EXPECT_NE(all.find("утром"), std::string::npos) << all;
      EXPECT_NE(all.find("горы"), std::string::npos) << all;
    } else {
      // Eight words in ten are enough, kept in whole numbers: the 15 English words need found * 10
      // >= 120, so at least 12 must be heard.
      EXPECT_GE(found(spoken, heard) * 10, spoken.size() * 8);
    }
    // One millisecond is 32 bytes: 16 samples of two bytes each.
    expectTimed(t->Words, static_cast<int64_t>(pcm.size() / 32));
    ASSERT_FALSE(shares.empty());
    // Progress may repeat a value but not go back, and the last report must be exactly 1.0, not
    // merely close to it.
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_EQ(shares.back(), 1.0);
  }
}

TEST(WhisperEngine, SilenceAndTheCallersLanguage) {
  // Silence is never sent to the model, which would invent words in it.
  std::string silence(16000 * 2 * 40, '\0');
  // Forty seconds is longer than one 28-second chunk, so the audio cannot pass as a single piece.
  // The empty progress function also shows that a caller may leave it out.
  Result<Transcription> quiet = sharedEngine().Transcribe(Context::Background(), silence, "", {});
  ASSERT_TRUE(quiet) << quiet.error().Message();
  EXPECT_TRUE(quiet->Words.empty());

  // Nor music: a chord that swells and fades has no words.
  std::string chord;
  for (size_t i = 0; i < 16000 * 20; ++i) {
    double t = static_cast<double>(i) / 16000;
    // The two sines add up to at most 2 and the swell factor stays between 0 and 1, so the peak is
    // at most 12000 and fits a 16-bit sample.
    double v = (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 660 * t)) *
               (0.5 + 0.5 * std::sin(2 * M_PI * 2 * t)) * 6000;
    auto sample = static_cast<int16_t>(v);
    // Low byte first, the order of 16-bit PCM in WAV files: -2 is 0xfffe and is written as fe, ff.
    chord += static_cast<char>(sample & 0xff);
    chord += static_cast<char>((sample >> 8) & 0xff);
  }
  Result<Transcription> music = sharedEngine().Transcribe(Context::Background(), chord, "", {});
  ASSERT_TRUE(music) << music.error().Message();
  // The message is evaluated only when the check fails, that is when there is a first word to
  // show.
  EXPECT_TRUE(music->Words.empty()) << music->Words.front().Text;

  // A language the caller names is used as it is.
  TempFolder dir;
  Result<std::string> wav = testing::Speak("good morning to everyone", dir.path());
  ASSERT_TRUE(wav);
  Result<Transcription> named =
      sharedEngine().Transcribe(Context::Background(), samplesOf(*wav), "en", {});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->Language, "en");
  EXPECT_FALSE(named->Words.empty());
}

// Sentences said one after another with pauses between, longer than two
// chunks: every saying is heard once, none lost or doubled at the cuts, and
// the words are the same however many chunks are decoded at once.
TEST(WhisperEngine, LongAudioIsCutInItsPausesAndDecodedInParallel) {
  TempFolder dir;
  const std::string_view sentences[] = {
      "the orange cat sleeps on the warm blanket", "seven boats sailed across the bay",
      "please open the window before dinner",      "my brother plays the piano every evening",
      "the train to london leaves at noon",        "we planted tomatoes in the garden"};
  std::string pcm;
  // 0.7 seconds is 22400 bytes, an even number; an odd one would shift every later sample by a
  // byte and turn the speech into noise.
  std::string pause(16000 * 2 * 7 / 10, '\0');
  std::vector<std::string> spoken;
  for (size_t i = 0; i < std::size(sentences); ++i) {
    // A folder for each sentence keeps the files of one from colliding with those of another.
    std::string sub = dir.path() + "/" + std::to_string(i);
    std::filesystem::create_directories(sub);
    Result<std::string> wav = testing::Speak(sentences[i], sub);
    ASSERT_TRUE(wav);
    spoken.push_back(samplesOf(*wav));
  }
  constexpr int kRounds = 4;
  // Each sentence is spoken once and its samples reused, so all rounds hold identical sound and a
  // difference between them comes from the cutting or the decoding.
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& s : spoken) pcm += s + pause;
  }
  // More than 60 seconds cannot fit in two chunks of 28, so there are at least three, enough to
  // occupy the three slots.
  ASSERT_GT(pcm.size() / 32, 60'000u);

  Result<Transcription> parallel = sharedEngine().Transcribe(Context::Background(), pcm, "en", {});
  ASSERT_TRUE(parallel) << parallel.error().Message();
  std::vector<std::string> heard = normalised(parallel->Words);
  for (std::string_view word : {"blanket", "boats", "window", "piano", "london", "garden"}) {
    // Each of these words occurs in just one sentence, so the count shows what happened at the
    // cuts: 3 means one was lost, 5 that one was heard twice.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), word), kRounds) << word;
  }
  expectTimed(parallel->Words, static_cast<int64_t>(pcm.size() / 32));

  WhisperOptions one = testOptions();
  // Only the slot count differs from the shared engine, so a difference in the words can come only
  // from decoding chunks side by side.
  one.Slots = 1;
  Result<std::unique_ptr<WhisperEngine>> serial = WhisperEngine::Start(one);
  ASSERT_TRUE(serial) << serial.error().Message();
  Result<Transcription> alone = (*serial)->Transcribe(Context::Background(), pcm, "en", {});
  ASSERT_TRUE(alone) << alone.error().Message();
  // Asserted, not merely expected, because the loop below indexes both lists by the same position.
  ASSERT_EQ(alone->Words.size(), parallel->Words.size());
  for (size_t i = 0; i < alone->Words.size(); ++i) {
    EXPECT_EQ(alone->Words[i].Text, parallel->Words[i].Text);
    EXPECT_EQ(alone->Words[i].StartMs, parallel->Words[i].StartMs);
  }
}

TEST(WhisperEngine, SeveralCallersAtOnceHearWhatEachHearsAlone) {
  TempFolder dir;
  const std::string_view texts[] = {"a bright yellow taxi waited at the corner",
                                    "my grandmother bakes bread every sunday",
                                    "the library closes at nine tonight"};
  std::vector<std::string> pcms;
  for (size_t i = 0; i < std::size(texts); ++i) {
    std::string sub = dir.path() + "/" + std::to_string(i);
    std::filesystem::create_directories(sub);
    Result<std::string> wav = testing::Speak(texts[i], sub);
    ASSERT_TRUE(wav);
    pcms.push_back(samplesOf(*wav));
  }
  std::vector<std::vector<std::string>> alone;
  // The answers heard one at a time are the yardstick for the same audio sent together; the
  // recognition need not be perfect, only equal.
  for (const std::string& pcm : pcms) {
    Result<Transcription> t = sharedEngine().Transcribe(Context::Background(), pcm, "en", {});
    ASSERT_TRUE(t) << t.error().Message();
    alone.push_back(normalised(t->Words));
  }
  std::vector<std::future<Result<Transcription>>> together;
  for (const std::string& pcm : pcms) {
    // Each task refers to an element of `pcms`. That list is declared before the futures, and a
    // std::async future waits for its task when destroyed, so the audio outlives the tasks even if
    // an assertion leaves early.
    together.push_back(std::async(std::launch::async, [&pcm] {
      return sharedEngine().Transcribe(Context::Background(), pcm, "en", {});
    }));
  }
  for (size_t i = 0; i < together.size(); ++i) {
    Result<Transcription> t = together[i].get();
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(normalised(t->Words), alone[i]) << texts[i];
  }
}

TEST(WhisperEngine, ACancelledCallReturnsAtOnceAndTheNextIsServed) {
  TempFolder dir;
  Result<std::string> wav = testing::Speak("numbers and letters fill the long page", dir.path());
  ASSERT_TRUE(wav);
  std::string once = samplesOf(*wav);
  std::string pcm;
  // 16000 bytes is half a second of silence. Sixty repeats leave plenty of audio undecoded when
  // the first progress arrives, so the cancel lands in the middle of the work.
  for (int i = 0; i < 60; ++i) pcm += once + std::string(16000, '\0');

  CancelableContext call = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  auto result = std::async(std::launch::async, [&] {
    return sharedEngine().Transcribe(call.ctx, pcm, "en", [&](double f) {
      // A report of 0 does not count; a share above it shows that part of the audio has been dealt
      // with.
      if (f > 0) started = true;
    });
  });
  // Polls for at most 600 * 50 ms, which is 30 seconds.
  for (int i = 0; i < 600 && !started; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started) << "no progress within 30 s";
  auto cancelled = std::chrono::steady_clock::now();
  call.cancel();
  Result<Transcription> t = result.get();
  // The time includes result.get(), so it covers the whole return of the call, which may not wait
  // for the remaining audio.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  ASSERT_FALSE(t);
  // The context's own message comes through without the "speech recogniser" prefix, so callers can
  // tell a cancel from an engine failure.
  EXPECT_EQ(t.error().Message(), "context canceled");

  // A short audio on the same engine shows that the cancelled call does not leave it blocked.
  Result<Transcription> next = sharedEngine().Transcribe(Context::Background(), once, "en", {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(next->Words.empty());
}

TEST(WhisperEngine, AWorkerThatDiesFailsItsAudioAndIsStartedAgain) {
  // An engine of its own, because killing the shared worker would disturb the other tests.
  Result<std::unique_ptr<WhisperEngine>> engine = WhisperEngine::Start(testOptions());
  ASSERT_TRUE(engine) << engine.error().Message();
  TempFolder dir;
  Result<std::string> wav = testing::Speak("a quiet river runs past the old mill", dir.path());
  ASSERT_TRUE(wav);
  std::string once = samplesOf(*wav);
  std::string pcm;
  for (int i = 0; i < 40; ++i) pcm += once + std::string(16000, '\0');

  std::atomic<bool> started{false};
  auto result = std::async(std::launch::async, [&] {
    return (*engine)->Transcribe(Context::Background(), pcm, "en",
                                 [&](double f) { started = started || f > 0; });
  });
  for (int i = 0; i < 600 && !started; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started);
  // SIGKILL cannot be caught, so the worker has no chance to report anything and the engine must
  // notice the death by itself.
  ASSERT_EQ(::kill((*engine)->WorkerPid(), SIGKILL), 0);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  Result<Transcription> t = result.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "speech recogniser stopped: signal: Killed");

  // The test does not call Start again: the same engine object has to bring up a new worker for
  // this call.
  Result<Transcription> again = (*engine)->Transcribe(Context::Background(), once, "en", {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->Words.empty());
}

TEST(WhisperEngine, AModelThatCannotBeHadIsOneClearError) {
  TempFolder dir;
  std::string notWhisper = dir.path() + "/other";
  std::filesystem::create_directories(notWhisper);
  // The folder exists and has the expected file names but names another model type, so the refusal
  // must come from the contents. Each temporary stream closes at the end of its statement, so the
  // files are complete before the worker starts.
  std::ofstream(notWhisper + "/config.json") << R"({"model_type":"bert"})";
  std::ofstream(notWhisper + "/generation_config.json") << "{}";
  struct Case {
    std::string name;
    std::string model;
    std::string cache;
    std::string want;  // the error begins with this
  };
  // This folder is not created here and differs from the cache of testOptions(), where an earlier
  // test may have put whisper-tiny; with that cache the last case would find the model.
  const std::string emptyCache = dir.path() + "/empty-cache";
  const Case cases[] = {
      {"a folder that does not exist", dir.path() + "/nowhere", emptyCache,
       "speech recogniser: the speech model folder " + dir.path() + "/nowhere does not exist"},
      {"a folder that is no Whisper model", notWhisper, emptyCache,
       "speech recogniser: " + notWhisper + " does not hold a Whisper model"},
      // No model hub answers on this port, and the cache has no copy.
      {"a name the hub cannot give", "openai/whisper-tiny", emptyCache,
       "speech recogniser: the speech model \"openai/whisper-tiny\" is not in " + emptyCache +
           "/hub and could not be downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperOptions o = testOptions();
    o.Model = c.model;
    o.CacheDir = c.cache;
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
    // HF_ENDPOINT is set for this one start and removed again, so later starts in the same process
    // are not affected.
    Result<std::unique_ptr<WhisperEngine>> e = WhisperEngine::Start(o);
    ::unsetenv("HF_ENDPOINT");
    ASSERT_FALSE(e);
    // Only the beginning is compared, since the rest may carry a reason worded by a library.
    // substr accepts a message shorter than `want`, which then simply fails the comparison.
    EXPECT_EQ(e.error().Message().substr(0, c.want.size()), c.want) << e.error().Message();
  }
  // An interpreter that is not there, or one without the runtime.
  struct Runtime {
    std::string python;
    std::string want;
  };
  // The second case needs a system interpreter without faster_whisper; where that package is
  // installed for it, the expected error does not arise.
  const Runtime runtimes[] = {
      {dir.path() + "/no-python", "speech recogniser: cannot run " + dir.path() + "/no-python"},
      {"/usr/bin/python3", "speech recogniser: the Whisper runtime is not installed for"},
  };
  for (const Runtime& r : runtimes) {
    SCOPED_TRACE(r.python);
    WhisperOptions o = testOptions();
    o.Python = r.python;
    Result<std::unique_ptr<WhisperEngine>> e = WhisperEngine::Start(o);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message().substr(0, r.want.size()), r.want) << e.error().Message();
  }
  // The worker is missing: said before anything starts.
  WhisperOptions o = testOptions();
  o.Worker = dir.path() + "/worker.py";
  Result<std::unique_ptr<WhisperEngine>> e = WhisperEngine::Start(o);
  ASSERT_FALSE(e);
  // Compared in full, as the text holds nothing but the path given above.
  EXPECT_EQ(e.error().Message(), "speech recogniser: the worker " + o.Worker + " is missing");
}

}  // namespace
}  // namespace zelmar::service
