// The speech service's recognisers side by side: word error rate on a
// spoken set in English, Norwegian and Russian (voices unlike the tests':
// Piper's LJSpeech and Cori voices, flite's awb and rms, eSpeak NG), the
// real-time factor of a ten-minute talk on four cores, and the worker's
// peak memory. Prints one table; nothing here is a pass or fail. Russian is
// also read by Festival's voice (the tests' Russian voice, on other text):
// eSpeak NG's Russian and Norwegian are hardly intelligible, and no other
// voice for them is packaged.
//
//   ZELMAR_BENCH_MODELS  models to compare (default "openai/whisper-tiny
//                        openai/whisper-base openai/whisper-small")
//   ZELMAR_BENCH_CORES   cores of the talk (default 4)
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "platform/process.h"
#include "service/recognizer.h"
#include "service/whisper_engine.h"

namespace zelmar::bench {
namespace {

// Public-domain text: the Gettysburg Address, and plain sentences.
const char* kEnglish[] = {
    "Four score and seven years ago our fathers brought forth on this continent a new nation, "
    "conceived in liberty, and dedicated to the proposition that all men are created equal.",
    "Now we are engaged in a great civil war, testing whether that nation, or any nation so "
    "conceived and so dedicated, can long endure.",
    "We are met on a great battlefield of that war. We have come to dedicate a portion of that "
    "field, as a final resting place for those who here gave their lives that that nation might "
    "live.",
    "The world will little note, nor long remember what we say here, but it can never forget what "
    "they did here.",
    "The weather was cold and grey, so we stayed inside and read books by the fire all afternoon.",
    "Please remember to lock the front door and turn off the lights before you leave the house.",
};
// Read only by the "espeak-nb" voice.
const char* kNorwegian[] = {
    "Vi skal reise til fjellet i morgen tidlig, og alle barna gleder seg til turen.",
    "Været var kaldt og grått, så vi ble inne og leste bøker ved peisen hele ettermiddagen.",
    "Husk å låse inngangsdøren og slå av lyset før du går ut av huset.",
    "Toget til Bergen går klokken ni, og det tar omtrent syv timer.",
};
// Read by two voices, "espeak-ru" and "festival-ru", so each sentence counts twice in the Russian
// total.
const char* kRussian[] = {
    "Завтра утром мы поедем в горы, и все дети ждут эту поездку.",
    "Погода была холодной и серой, поэтому мы остались дома и читали книги у камина.",
    "Пожалуйста, не забудь закрыть входную дверь и выключить свет, когда уходишь.",
    "Поезд в Москву отправляется в девять часов вечера.",
};

// The start of `name` picks the program in speak(); `language` picks the sentences and, for eSpeak
// NG, the voice it is asked for.
struct Voice {
  std::string name;
  std::string language;  // en, nb, ru
};

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A file that cannot be opened gives an empty string, which the callers of speak() take as a
// failure.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Output of a program's standard output, or empty on failure.
std::string capture(const std::vector<std::string>& argv) {
  // Only standard output is collected; error output is passed through to the terminal, so messages
  // never mix with the result. Output that came before a failing exit is thrown away.
  std::string out;
  Result<platform::ExitStatus> st = platform::RunProcess(
      Context::Background(), {.Path = argv[0], .Args = {argv.begin() + 1, argv.end()}},
      [&](std::string_view c) { out += c; },
      [](std::string_view c) { std::fwrite(c.data(), 1, c.size(), stderr); });
  return st && st->Success() ? out : std::string();
}

// A Piper voice from the model hub, by name; empty when it cannot be had.
std::string piperVoice(const std::string& file) {
  // Fetches the model and the .json settings beside it, then prints the model's local path. The
  // print comes last, so a failure of either download ends the script with an error and capture()
  // gives an empty string.
  std::string script =
      "import sys\nfrom huggingface_hub import hf_hub_download\n"
      "p = hf_hub_download('rhasspy/piper-voices', sys.argv[1])\n"
      "hf_hub_download('rhasspy/piper-voices', sys.argv[1] + '.json')\nprint(p)\n";
  std::string out = capture({ZELMAR_SPEECH_PYTHON, "-c", script, file});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Cyrillic capitals (two-byte UTF-8) in lower case; other bytes kept.
std::string lowerCyrillic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Every capital handled here starts with the byte D0. Small letters that start with D1 fall
    // through and are copied byte by byte, and since a second byte is never D0 it cannot be taken
    // for a new letter.
    if ((c == 0xD0) && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      unsigned cp = ((c & 0x1F) << 6) | (d & 0x3F);
      // The capitals of the main run lie 0x20 below their small letters. The first byte may change
      // too, which is why the pair is encoded anew: U+041F (D0 9F) becomes U+043F (D0 BF), but
      // U+0420 (D0 A0) becomes U+0440 (D1 80).
      if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
      // This letter lies outside the main run and needs a step of its own.
      if (cp == 0x401) cp = 0x451;
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// `text` spoken by `voice` as 16 kHz mono samples, or empty.
std::string speak(const Voice& voice, const std::string& text, const std::string& dir) {
  // The file names are the same for every call, so each call overwrites the one before; the
  // samples are handed back in memory.
  std::string raw = dir + "/raw.wav";
  std::string pcm = dir + "/speech.pcm";
  // Without this, a program that reports success but writes nothing would leave the last
  // sentence's sound to be scored against the new text. With the file gone, the conversion fails
  // instead.
  std::filesystem::remove(raw);
  bool ok = false;
  if (voice.name.starts_with("piper-")) {
    // Kept between calls, so a voice is looked up once for all its sentences. An empty path is
    // remembered as well, and a voice that failed is not fetched again.
    static std::map<std::string, std::string> models;
    std::string file = voice.name == "piper-ljspeech"
                           ? "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx"
                           : "en/en_GB/cori/high/en_GB-cori-high.onnx";
    if (!models.contains(file)) models[file] = piperVoice(file);
    if (models[file].empty()) return {};
    std::string textFile = dir + "/text.txt";
    // The unnamed stream is destroyed at the end of the statement, which puts the text on disk
    // before the program reads it.
    std::ofstream(textFile) << text;
    ok = Run({std::string(ZELMAR_BENCH_TTS) + "/bin/piper", "-q", "-m", models[file], "-i",
              textFile, "-f", raw});
  } else if (voice.name == "festival-ru") {
    // Festival's Russian voice reads lower-case text.
    std::string textFile = dir + "/text.txt";
    std::ofstream(textFile) << lowerCyrillic(text);
    ok = Run({"text2wave", "-eval", "(voice_msu_ru_nsh_clunits)", textFile, "-o", raw});
  } else if (voice.name.starts_with("flite-")) {
    // Drops the six characters of "flite-", so "flite-awb" asks for the voice "awb".
    ok = Run({"flite", "-voice", voice.name.substr(6), "-t", text, "-o", raw});
  } else {
    ok = Run(
        {"espeak-ng", "-v", voice.language == "en" ? "en-us" : voice.language, "-w", raw, text});
  }
  if (!ok) return {};
  // Whatever format the voice wrote becomes bare 16-bit samples at 16 kHz, one channel, with no
  // header: 32000 bytes a second, the figure run() uses to measure the talk.
  if (!Run({FFmpegPath(), "-nostdin", "-loglevel", "error", "-y", "-i", raw, "-ar", "16000", "-ac",
            "1", "-f", "s16le", pcm})) {
    return {};
  }
  return readFile(pcm);
}

// Lower-case words of letters and digits (Latin, Norwegian and Cyrillic).
std::vector<std::string> words(std::string_view text) {
  // Both the sentence and what an engine heard go through here, so differences of case and ASCII
  // punctuation do not count as errors.
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) {
        cur += static_cast<char>(std::tolower(c));
      } else if (c != '\'') {
        flush();
      }
      ++i;
      continue;
    }
    // Two-byte UTF-8: Latin-1 letters and Cyrillic, folded to lower case.
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;              // А-Я
      if (cp == 0x401) cp = 0x451;                             // Ё
      // Å (U+00C5) becomes å (U+00E5). U+00D7 is left out because it is the multiplication sign,
      // not a letter. The results of the two Cyrillic steps lie above this range, so no letter is
      // shifted twice.
      if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;  // À-Þ
      cur += static_cast<char>(0xC0 | (cp >> 6));
      cur += static_cast<char>(0x80 | (cp & 0x3F));
      i += 2;
      continue;
    }
    cur += text[i++];
  }
  // The last word may have no mark or blank after it.
  flush();
  return out;
}

// Word-level edit distance.
size_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Two rows are enough, as each depends only on the one before: prev[j] holds the fewest changes
  // that turn the words of `a` handled so far into the first j words of `b`.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The three choices are a word of `a` left out, a word of `b` added, and a word matched at
      // no cost or replaced at a cost of 1. "lock the door" against "lock a door" gives 1, and so
      // does "lock door".
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in `prev`. When `a` is empty the loop never ran, and the
  // first row gives the length of `b`.
  return prev[b.size()];
}

struct Sample {
  Voice voice;
  std::string text;
  std::string pcm;
};

// A failure is told on standard error and gives no text, so every word of that sentence then
// counts as missing. The words are joined with blanks for words() to split again.
std::string heard(service::SpeechEngine& engine, const std::string& pcm) {
  Result<service::Transcription> t = engine.Transcribe(Context::Background(), pcm, "", {});
  if (!t) {
    std::fprintf(stderr, "speech bench: %s\n", t.error().Message().c_str());
    return {};
  }
  std::string out;
  for (const service::RecognizedWord& w : t->Words) out += w.Text + " ";
  return out;
}

// Reads the peak resident memory of a process, in KiB, so the process must still be running; 0
// when its status cannot be read.
long peakKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A Whisper engine of `model`, sized for the cores the process may use now;
// a failure is told and gives none.
std::unique_ptr<service::WhisperEngine> startWhisper(const std::string& model,
                                                     const std::string& cache) {
  Result<std::unique_ptr<service::WhisperEngine>> w =
      service::WhisperEngine::Start({.Python = ZELMAR_SPEECH_PYTHON,
                                     .Worker = ZELMAR_SPEECH_WORKER,
                                     .Model = model,
                                     .CacheDir = cache});
  if (!w) {
    std::fprintf(stderr, "speech bench: %s: %s\n", model.c_str(), w.error().Message().c_str());
    return nullptr;
  }
  return std::move(*w);
}

// Gives null when the model does not load, and the callers then leave this engine out.
std::unique_ptr<service::Recognizer> loadPocketsphinx() {
  Result<std::unique_ptr<service::Recognizer>> ps =
      service::Recognizer::Load(service::RecognizerModel::InFolder(service::kDefaultModelFolder));
  return ps ? std::move(*ps) : nullptr;
}

int run() {
  TempFolder dir("zelmar-speech-bench");
  const std::vector<Voice> voices = {
      {"piper-ljspeech", "en"}, {"piper-cori", "en"}, {"flite-awb", "en"}, {"flite-rms", "en"},
      {"espeak-en", "en"},      {"espeak-nb", "nb"},  {"espeak-ru", "ru"}, {"festival-ru", "ru"},
  };
  // Each sentence is spoken once and the samples are kept, so every engine hears exactly the same
  // sound.
  std::vector<Sample> samples;
  for (const Voice& v : voices) {
    std::vector<const char*> texts;
    if (v.language == "en") texts.assign(std::begin(kEnglish), std::end(kEnglish));
    if (v.language == "nb") texts.assign(std::begin(kNorwegian), std::end(kNorwegian));
    if (v.language == "ru") texts.assign(std::begin(kRussian), std::end(kRussian));
    for (const char* t : texts) {
      std::string pcm = speak(v, t, dir.path());
      if (pcm.empty()) {
        std::fprintf(stderr, "speech bench: no voice %s\n", v.name.c_str());
        // One failure gives up the rest of this voice; sentences it had already spoken stay in the
        // set.
        break;
      }
      samples.push_back({v, t, std::move(pcm)});
    }
  }

  std::vector<std::string> models;
  std::istringstream list(
      envOr("ZELMAR_BENCH_MODELS", "openai/whisper-tiny openai/whisper-base openai/whisper-small"));
  for (std::string m; list >> m;) models.push_back(m);
  std::string cache = envOr(
      "ZELMAR_BENCH_SPEECH_CACHE",
      std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.cache/zelmar-service");

  // Word error rate per engine and voice.
  std::map<std::string, std::map<std::string, std::pair<size_t, size_t>>> errors;  // engine, voice
  std::vector<std::string> engines;
  // Adds up words, not rates: for each voice, `first` counts the wrong words and `second` the
  // words said. Engines are listed in the order they are scored, which is the order of the
  // columns.
  auto score = [&](const std::string& name, service::SpeechEngine& engine, bool englishOnly) {
    engines.push_back(name);
    for (const Sample& s : samples) {
      if (englishOnly && s.voice.language != "en") continue;
      std::vector<std::string> ref = words(s.text);
      auto& e = errors[name][s.voice.name];
      e.first += distance(ref, words(heard(engine, s.pcm)));
      e.second += ref.size();
    }
  };
  if (auto ps = loadPocketsphinx()) score("pocketsphinx en-us", *ps, true);
  for (const std::string& m : models) {
    // The engine lives for one round of the loop, so only one model's engine is held at a time. A
    // model that does not start gets no column.
    auto w = startWhisper(m, cache);
    if (!w) continue;
    score(m, *w, false);
  }
  std::printf("\nWord error rate (%%, words wrong, missing or added per word said)\n");
  std::printf("%-22s", "voice");
  for (const std::string& e : engines) std::printf(" %20s", e.c_str());
  std::printf("\n");
  for (const Voice& v : voices) {
    std::printf("%-22s", (v.name + " (" + v.language + ")").c_str());
    for (const std::string& e : engines) {
      auto it = errors[e].find(v.name);
      // A dash means that nothing was scored, as for an English-only engine on a Russian voice.
      // Added words count as errors, so a rate can go above 100.
      if (it == errors[e].end() || it->second.second == 0) {
        std::printf(" %20s", "-");
      } else {
        std::printf(" %20.1f", 100.0 * static_cast<double>(it->second.first) /
                                   static_cast<double>(it->second.second));
      }
    }
    std::printf("\n");
  }
  for (const char* lang : {"en", "nb", "ru"}) {
    std::printf("%-22s", (std::string("all ") + lang).c_str());
    for (const std::string& e : engines) {
      // Long and short voices weigh by their words: 2 wrong of 20 and 30 wrong of 180 give 32 /
      // 200, or 16.0, not the mean of the two rates.
      size_t wrong = 0, said = 0;
      for (const Voice& v : voices) {
        if (v.language != lang) continue;
        auto it = errors[e].find(v.name);
        if (it == errors[e].end()) continue;
        wrong += it->second.first;
        said += it->second.second;
      }
      if (said == 0) {
        std::printf(" %20s", "-");
      } else {
        std::printf(" %20.1f", 100.0 * static_cast<double>(wrong) / static_cast<double>(said));
      }
    }
    std::printf("\n");
  }

  // A ten-minute talk on a few cores: the English samples one after another
  // with a pause between, again and again.
  int cores = std::atoi(envOr("ZELMAR_BENCH_CORES", "4").c_str());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < cores; ++i) CPU_SET(i, &set);
  // Done only after the scoring, which may use all cores. The limit is inherited by threads and
  // processes started from here on. When it cannot be set, that is told and the talk runs without
  // it.
  if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  std::string talk;
  // 0.6 seconds of silence, 19200 bytes; an even number keeps the 16-bit samples that follow
  // aligned.
  std::string pause(16000 * 2 * 6 / 10, '\0');
  for (size_t i = 0; talk.size() < 600u * 32000u && !samples.empty(); ++i) {
    const Sample& s = samples[i % samples.size()];
    if (s.voice.language == "en") talk += s.pcm + pause;
  }
  // The loop stops after the sample that reaches 600 seconds (19,200,000 bytes), so the excess is
  // cut off here. The minimum keeps resize from padding a shorter talk with silence.
  talk.resize(std::min<size_t>(talk.size(), 600u * 32000u));
  double seconds = static_cast<double>(talk.size()) / 32000.0;
  std::printf("\nA %.0f-second talk on %d cores\n", seconds, cores);
  std::printf("%-22s %10s %12s %14s\n", "engine", "wall s", "real time", "peak MiB");
  // `peakOf`: the process whose peak memory tells the engine's.
  auto timeTalk = [&](const std::string& name, service::SpeechEngine& engine, int peakOf) {
    auto began = std::chrono::steady_clock::now();
    Result<service::Transcription> t = engine.Transcribe(Context::Background(), talk, "en", {});
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!t) return;
    // Time taken over length of the talk: 60 seconds for a 600-second talk prints 0.100, and below
    // 1 is faster than real time. The peak is read here while the engine still exists; a failed
    // run prints no row.
    std::printf("%-22s %10.1f %12.3f %14.0f\n", name.c_str(), wall, wall / seconds,
                static_cast<double>(peakKiB(peakOf)) / 1024.0);
  };
  for (const std::string& m : models) {
    // Started again: the engine sizes itself by the cores allowed at its start.
    if (auto w = startWhisper(m, cache)) timeTalk(m, *w, w->WorkerPid());
  }
  // This engine runs inside the benchmark, so its peak is that of the whole process, with the
  // samples and the talk held here included.
  if (auto ps = loadPocketsphinx()) timeTalk("pocketsphinx en-us", *ps, ::getpid());
  return 0;
}

}  // namespace
}  // namespace zelmar::bench

int main() {
  return zelmar::bench::run();
}
