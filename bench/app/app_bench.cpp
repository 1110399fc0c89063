// The real executable, driven over its bridge as the interface drives it,
// against the plain tools doing the same work:
//   BM_StartToBridge        spawning the executable (browser mode) to the
//                           answer of the first bridge call, warm; goal at
//                           most 150 ms.
//   BM_RenderAllOverBridge  a rendering stage of six clips of a 1080p source
//                           (9:16 canvas, banner, subtitles) against the same
//                           FFmpeg command lines run one after another from
//                           a shell; goal at most 0.45 with 12 or more cores,
//                           0.65 with 8, 1.03 with 2 (pin the whole benchmark
//                           with taskset to check each).
//   BM_PreviewOverBridge    PreviewService.Frame against the plain FFmpeg
//                           command that makes the same frame; goal at most
//                           1.05.
// Each comparison alternates the two sides and prints the ratio of the
// medians. ZELMAR_BENCH_PAIRS sets the number of pairs of the render
// comparison (default 3).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/support/bench.h"
#include "bench/support/render_media.h"
#include "ffmpeg/render_command.h"
#include "model/model.h"
#include "platform/process.h"
#include "renderer/ass_document.h"
#include "renderer/renderer.h"
#include "shell/testing/client.h"

namespace zelmar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Six clips of 6000 ms lie back to back on the source, 36 seconds in all, and Media asks for a
// source of 37 so that the last clip does not end on the last frame.
constexpr int kClips = 6;
constexpr int64_t kClipMs = 6000;
// Falls inside the cue that runs from 2000 to 3900 ms, so the app's frame has a subtitle to draw,
// as the frame of the plain command has.
constexpr int64_t kPreviewMs = 2500;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the CPUs this process may run on, not those of the machine, so a run pinned with taskset
// prints the pinned number; 0 when the mask cannot be read.
int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// Goes through the text that json::Encode makes, so a model value reaches the bridge with the
// field names and forms of the program's own encoding.
template <class T>
boost::json::value asJSON(const T& v) {
  return boost::json::parse(json::Encode(v));
}

// The outcome of one bridge call: `value` is filled only when `ok` is true, `error` only when it
// is false.
struct Answer {
  bool ok = false;
  boost::json::value value;
  std::string error;
};

// The executable with a home folder of its own, in browser mode, and one
// bridge connection to it.
class App {
 public:
  // Returns with no client when no launch URL appeared in time, so connected() has to be checked
  // before the first call(), which uses the client without a test of its own.
  App() {
    fs::create_directories(home_ / "config");
    const std::string urlFile = home_ / "url";
    platform::ProcessSpec cmd;
    cmd.Path = ZELMAR_EXE;
    cmd.Dir = home_.path();
    cmd.Env = std::vector<std::string>{
        "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + (home_ / "config"), "PATH=/usr/bin:/bin",
        "ZELMAR_SHELL=browser", "ZELMAR_SHELL_URL_FILE=" + urlFile};
    // The child gets an explicit list of variables, so this setting is copied over from the
    // benchmark's environment by hand.
    if (const char* jobs = std::getenv("ZELMAR_RENDER_JOBS")) {
      cmd.Env->push_back(std::string("ZELMAR_RENDER_JOBS=") + jobs);
    }
    // The thread's RunProcess holds this context, and the destructor cancels it through stop_ so
    // that the join can finish.
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    runner_ = std::thread([cmd, ctx = ctx] {
      platform::RunProcess(
          ctx, cmd, [](std::string_view) {}, [](std::string_view) {})
          .IgnoreError();
    });
    // The URL file tells that the interface can be reached. While it is missing or empty, launch_
    // stays empty and the loop goes on, for 20 seconds at most. The short sleep keeps the polling
    // error tiny beside the 150 ms that BM_StartToBridge measures against.
    for (auto end = Clock::now() + 20s; launch_.empty() && Clock::now() < end;) {
      std::ifstream in(urlFile);
      std::getline(in, launch_);
      if (launch_.empty()) std::this_thread::sleep_for(200us);
    }
    if (launch_.empty()) return;
    // The port is the number after the last colon; stoi stops at the first character that is no
    // digit, so an ending of ":4321/path" gives 4321.
    uint16_t port = static_cast<uint16_t>(std::stoi(launch_.substr(launch_.rfind(':') + 1)));
    client_ = std::make_unique<shell::testing::BridgeClient>(
        port, shell::testing::RedeemCookie(port, launch_));
  }
  // The order matters: the connection closes first, then the context is cancelled, then the thread
  // is joined. Destroying a thread that is still joinable would terminate the benchmark.
  ~App() {
    if (client_) client_->Close();
    stop_();
    if (runner_.joinable()) runner_.join();
  }

  bool connected() const { return client_ && !client_->HandshakeError(); }

  // Sends one request under a fresh id and reads frames until the reply with that id comes.
  // Replies to other ids are dropped, so calls must be made one after another.
  Answer call(std::string_view service, std::string_view method, boost::json::array args = {}) {
    int id = ++nextID_;
    client_->Send(boost::json::serialize(boost::json::object{
        {"t", "call"}, {"id", id}, {"service", service}, {"method", method}, {"args", args}}));
    for (;;) {
      std::string text = client_->Read();
      if (text.empty()) return {false, {}, "connection closed"};
      boost::json::object f = boost::json::parse(text).as_object();
      if (f["t"] == "event") {
        // Events that come in ahead of the reply are kept for awaitEvent. A job may end before the
        // reply to StartStage has been read, and its event would otherwise be lost and waited for
        // in vain.
        events_.push_back(std::string(f["name"].as_string()));
        continue;
      }
      if (f["id"].to_number<int>() != id) continue;
      if (f["ok"].as_bool()) return {true, f["value"], ""};
      return {false, {}, std::string(f["error"].as_string())};
    }
  }

  // Reads until one of `names` arrives (or has arrived since the last
  // clearEvents); the name, or empty when the connection ended.
  std::string awaitEvent(const std::vector<std::string>& names) {
    // `seen` outlives each read, so a stored event is compared once: with two events stored it
    // moves to 2, and after the next event only index 2 is looked at. A match is returned but
    // stays in the list.
    for (size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        if (std::find(names.begin(), names.end(), events_[seen]) != names.end()) {
          return events_[seen];
        }
      }
      std::string text = client_->Read();
      if (text.empty()) return {};
      boost::json::object f = boost::json::parse(text).as_object();
      if (f["t"] == "event") events_.push_back(std::string(f["name"].as_string()));
    }
  }
  // Needed before each new job, as the "job:done" of the job before would satisfy awaitEvent at
  // once.
  void clearEvents() { events_.clear(); }

  // Asks every 20 ms for up to 30 seconds; a call that fails counts as not ready yet and is tried
  // again.
  bool toolchainReady() {
    for (auto end = Clock::now() + 30s; Clock::now() < end;) {
      Answer a = call("FFmpegSetupService", "GetSnapshot");
      if (a.ok && a.value.at("status").at("ready").as_bool()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  // Declared first and so destroyed last, after the destructor has joined the thread that runs the
  // executable in this folder.
  bench::TempFolder home_;
  CancelFunc stop_;
  std::thread runner_;
  std::string launch_;
  std::unique_ptr<shell::testing::BridgeClient> client_;
  std::vector<std::string> events_;
  int nextID_ = 0;
};

// A 1080p source with audio, a banner, the project and its clips.
struct Media {
  bench::TempFolder dir;
  std::string ffmpeg = bench::FFmpegPath();
  model::ProjectData project;
  model::Script script;
  json::List<model::Clip> clips = json::List<model::Clip>::Empty();
  // Covers only the making of the source and the banner. renderScript and frameCommand tell of
  // their own failures by an empty result, which the benchmarks test as well.
  bool ok = false;

  Media() {
    const std::string source = dir / "source.mp4";
    const std::string banner = dir / "banner.png";
    ok = bench::MakeSource(ffmpeg, source, static_cast<int>(kClips * kClipMs / 1000 + 1)) &&
         bench::MakeBanner(ffmpeg, banner);
    project = bench::RenderProject(dir / "out", source, banner);
    script.Language = "en";
    script.Segments = json::List<model::SubtitleSegment>::Empty();
    for (int i = 0; i < kClips; ++i) {
      model::Clip c;
      c.Index = i;
      c.StartMs = i * kClipMs;
      c.EndMs = (i + 1) * kClipMs;
      c.Status = "pending";
      c.Segments = json::List<model::SubtitleSegment>::Empty();
      // Cue times count from the start of the source, not of the clip. Clip 1 covers 6000 to 12000
      // ms and gets cues at 6000, 8000 and 10000, each 1900 ms long, so that cues never touch and
      // the last ends at 11900, inside the clip. Every cue goes into the clip and the whole script
      // alike.
      for (int64_t t = c.StartMs; t < c.EndMs; t += 2000) {
        model::SubtitleSegment s{"cue-" + std::to_string(t), t, t + 1900,
                                 "Cue at " + std::to_string(t / 1000) + " seconds"};
        c.Segments.push_back(s);
        script.Segments.push_back(s);
      }
      clips.push_back(c);
    }
  }
  // Opens the project in `app`: settings, script and clips.
  bool openIn(App& app) const {
    // Each step needs the one before it, and the chain stops at the first call that fails.
    if (!app.toolchainReady() || !app.call("StoreService", "NewProject").ok) return false;
    Answer fresh = app.call("StoreService", "GetProject");
    if (!fresh.ok) return false;
    return app.call("StoreService", "SetProject", {asJSON(project)}).ok &&
           app.call("StoreService", "SetScript", {asJSON(script)}).ok &&
           app.call("StoreService", "SetClips", {asJSON(clips)}).ok;
  }

  // Resolved by the renderer's own code, so the document of the plain frame command gets its style
  // from there and not from a copy kept here.
  model::SubtitleStyle style() const {
    return renderer::resolveStyle(Context::Background(), project.Subtitle).Style;
  }

  // The renderer's command lines for every clip, one after another.
  std::string renderScript() const {
    // The shell side writes to a folder apart from the project's "out", so neither side touches
    // the other's files.
    return bench::RenderScript(ffmpeg, project, clips, dir / "shell");
  }

  // The preview's frame command, with the document it would write.
  std::vector<std::string> frameCommand() const {
    const std::string frameDir = dir / "frame";
    fs::create_directories(frameDir);
    ffmpeg::Canvas canvas = ffmpeg::canvasFor(project.Aspect, 0, 0);
    model::Clip cue;
    cue.StartMs = kPreviewMs;
    cue.EndMs = kPreviewMs + 1000;
    // One cue that starts at the very instant of the frame, with the same words as the project's
    // cue there, so both sides have the same text to draw.
    cue.Segments = {{"", kPreviewMs, kPreviewMs + 1000, "Cue at 2 seconds"}};
    ffmpeg::CutRenderSpec cut;
    cut.VideoPath = project.VideoPath;
    cut.AssPath = frameDir + "/preview.ass";
    cut.Banner = project.Banner;
    cut.Aspect = project.Aspect;
    // The document has to be on disk before the command is run. A true result here means an error,
    // which is passed on as an empty command.
    if (renderer::writeAss(cut.AssPath, style(), canvas.Width, canvas.Height, cue)) return {};
    return ffmpeg::renderFrameArgs(ffmpeg, ffmpeg::resolvePaths(cut), canvas, kPreviewMs);
  }
};

int pairsFromEnvironment(int fallback) {
  const char* v = std::getenv("ZELMAR_BENCH_PAIRS");
  // atoi gives 0 for text that is no number, so an unset variable, "abc", "0" and "-2" all end in
  // the fallback, while "5" gives 5.
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

void BM_StartToBridge(benchmark::State& state) {
  std::vector<double> times;
  bool warm = false;
  for (auto _ : state) {
    // Eleven starts give ten times, since the first is not kept. The App is destroyed at the end
    // of each round, after its time was taken, so shutting down is not part of the figure.
    for (int i = 0; i < 11; ++i) {
      auto start = Clock::now();
      App app;
      if (!app.connected() || !app.call("SystemService", "Platform").ok) {
        state.SkipWithError("the executable did not answer over its bridge");
        return;
      }
      double t = secondsSince(start);
      if (warm) times.push_back(t);
      warm = true;  // the first start only warms the caches
    }
  }
  double ms = bench::Median(times) * 1000;
  state.counters["median_ms"] = ms;
  std::printf("app: start to connected bridge %.1f ms (median of %zu warm starts; goal <= 150)\n",
              ms, times.size());
}
BENCHMARK(BM_StartToBridge)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RenderAllOverBridge(benchmark::State& state) {
  Media media;
  App app;
  std::string script = media.renderScript();
  // connected() stands before openIn because openIn makes bridge calls at once.
  if (!media.ok || !app.connected() || script.empty() || !media.openIn(app)) {
    state.SkipWithError("setup failed");
    return;
  }
  // Gives the seconds from the StartStage request to the event that ends the job, or -1 on
  // failure. The clips are fetched after the clock was read, so checking that each one is "done"
  // costs the app nothing.
  auto renderInApp = [&]() -> double {
    app.clearEvents();
    auto start = Clock::now();
    Answer started = app.call("StoreService", "StartStage", {"rendering"});
    if (!started.ok) return -1;
    std::string end = app.awaitEvent({"job:done", "job:error", "job:cancelled"});
    double t = secondsSince(start);
    if (end != "job:done") return -1;
    Answer clips = app.call("StoreService", "GetClips");
    if (!clips.ok) return -1;
    for (const boost::json::value& c : clips.value.as_array()) {
      if (c.at("status") != "done") return -1;
    }
    return t;
  };
  auto renderInShell = [&]() -> double {
    auto start = Clock::now();
    // Run is the condition and so finishes before the clock is read; a failed script gives -1
    // instead of a time that looks fast.
    return bench::Run({"/bin/sh", "-c", script}) ? secondsSince(start) : -1;
  };
  std::vector<double> ours, theirs;
  const int pairs = pairsFromEnvironment(3);
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      // Alternating which side goes first spreads slow phases of the
      // machine over both.
      double a = 0, b = 0;
      if (i % 2 == 0) {
        b = renderInShell();
        a = renderInApp();
      } else {
        a = renderInApp();
        b = renderInShell();
      }
      if (a < 0 || b < 0) {
        state.SkipWithError("a render failed");
        return;
      }
      std::printf("app: render pair %d: %.2f s over the bridge, %.2f s from a shell\n", i + 1, a,
                  b);
      ours.push_back(a);
      theirs.push_back(b);
    }
  }
  // The ratio is taken between the two medians, not as a median of ratios: app times of 4, 5 and 9
  // s against 10, 11 and 12 s give 5 / 11, about 0.45.
  double a = bench::Median(ours), b = bench::Median(theirs);
  state.counters["app_s"] = a;
  state.counters["shell_s"] = b;
  state.counters["ratio"] = a / b;
  // The cores and the number of clips at once are worked out in this process, not asked of the
  // app.
  std::printf(
      "app: RenderAll of %d clips %.2f s over the bridge, %.2f s one after another from a shell "
      "(medians of %d pairs); %d cores, %d clips at once\n",
      kClips, a, b, pairs, cores(), renderer::RenderJobs(0));
  std::printf("app: render ratio %.3f (goal <= 0.45 with 12+ cores, 0.65 with 8, 1.03 with 2)\n",
              a / b);
}
BENCHMARK(BM_RenderAllOverBridge)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PreviewOverBridge(benchmark::State& state) {
  Media media;
  App app;
  std::vector<std::string> frame = media.frameCommand();
  if (!media.ok || !app.connected() || frame.empty() || !media.openIn(app)) {
    state.SkipWithError("setup failed");
    return;
  }
  auto previewInApp = [&]() -> double {
    auto start = Clock::now();
    Answer a = app.call("PreviewService", "Frame", {kPreviewMs, ""});
    // The clock stops before the reply is checked. A reply that is no JPEG data URL counts as a
    // failure, not as a quick frame.
    double t = secondsSince(start);
    if (!a.ok || !a.value.at("dataURL").as_string().starts_with("data:image/jpeg;base64,/9j/")) {
      return -1;
    }
    return t;
  };
  // Starts a new FFmpeg process for every frame, so its start-up is part of the time. The picture
  // is read from standard output, and 1000 bytes or fewer are taken for a failure even when the
  // exit status is good.
  auto frameInFFmpeg = [&]() -> double {
    auto start = Clock::now();
    Result<platform::ProcessOutput> out = platform::RunProcessOutput(
        Context::Background(),
        {.Path = frame[0], .Args = {frame.begin() + 1, frame.end()}, .Dir = media.dir / "frame"});
    double t = secondsSince(start);
    return out && out->Status.Success() && out->Stdout.size() > 1000 ? t : -1;
  };
  // One of each first: caches and the library's font configuration warm up.
  (void)previewInApp();
  (void)frameInFFmpeg();
  std::vector<double> ours, theirs;
  // Fixed here; ZELMAR_BENCH_PAIRS changes only the render comparison.
  const int pairs = 15;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        b = frameInFFmpeg();
        a = previewInApp();
      } else {
        a = previewInApp();
        b = frameInFFmpeg();
      }
      if (a < 0 || b < 0) {
        state.SkipWithError("a frame failed");
        return;
      }
      ours.push_back(a);
      theirs.push_back(b);
    }
  }
  double a = bench::Median(ours), b = bench::Median(theirs);
  state.counters["app_ms"] = a * 1000;
  state.counters["ffmpeg_ms"] = b * 1000;
  state.counters["ratio"] = a / b;
  std::printf(
      "app: preview frame %.1f ms over the bridge, %.1f ms plain FFmpeg (medians of %d pairs); "
      "ratio %.3f (goal <= 1.05)\n",
      a * 1000, b * 1000, pairs, a / b);
}
BENCHMARK(BM_PreviewOverBridge)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelmar

BENCHMARK_MAIN();
