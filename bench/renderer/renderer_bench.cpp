// RenderAll against the same FFmpeg command lines run one after another from
// a shell: the renderer's own cost (temporary folders, the subtitle
// document, font resolution, progress parsing, promotion) on top of the
// encodes. Three 20-second clips of a 1080p test source on the 9:16 canvas,
// with a banner and subtitles. Prints the wall-time ratio (goal: at most
// 1.03) and the number of progress events.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "bench/support/render_media.h"
#include "ffmpeg/tools.h"
#include "renderer/renderer.h"

namespace {

using namespace zelmar;

constexpr int kClips = 3;
constexpr int64_t kClipMs = 20000;

class mp4Tools final : public renderer::FFmpeg {
 public:
  explicit mp4Tools(ffmpeg::Tools mp4) : mp4_(std::move(mp4)) {}
  Result<std::string> CutAndRender(const Context& ctx, const ffmpeg::CutRenderSpec& cut,
                                   const ffmpeg::ProgressCallback& onProgress) override {
    return mp4_.CutAndRender(ctx, cut, onProgress);
  }

 private:
  ffmpeg::Tools mp4_;
};

struct Setup {
  bench::TempFolder root;
  std::string ffmpegPath = bench::FFmpegPath();
  std::string ffprobePath = bench::ToolPath("ZELMAR_TEST_FFPROBE", "ffprobe");
  model::ProjectData project;
  model::List<model::Clip> clips;
  std::string shellScript;  // the three command lines, one after another
  bool ok = false;

  Setup() {
    if (root.path().empty()) return;
    const std::string source = root / "source.mp4";
    const std::string banner = root / "banner.png";
    if (!bench::MakeSource(ffmpegPath, source, static_cast<int>(kClips * kClipMs / 1000 + 2)) ||
        !bench::MakeBanner(ffmpegPath, banner)) {
      return;
    }
    project = bench::RenderProject(root / "project", source, banner);
    for (int i = 0; i < kClips; ++i) {
      model::Clip c;
      c.Index = i;
      c.StartMs = i * kClipMs;
      c.EndMs = (i + 1) * kClipMs;
      for (int64_t t = c.StartMs; t < c.EndMs; t += 2500) {
        model::SubtitleSegment s;
        s.StartMs = t;
        s.EndMs = t + 2400;
        s.Text = "Cue at " + std::to_string(t / 1000) + " seconds";
        c.Segments.push_back(s);
      }
      clips.push_back(c);
    }
    // The same command lines RenderClip runs, with documents and outputs of
    // their own so that both sides do the same work.
    shellScript = bench::RenderScript(ffmpegPath, project, clips, root / "shell");
    ok = !shellScript.empty();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::vector<double> renderAllSeconds;
std::vector<double> shellSeconds;
int64_t progressEvents = 0;

void BM_RenderAll(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  mp4Tools ff(ffmpeg::Tools(s.ffmpegPath, s.ffprobePath));
  for (auto _ : state) {
    int64_t events = 0;
    int failed = 0;
    auto start = std::chrono::steady_clock::now();
    model::RenderAllResult res = renderer::RenderAll(
        Context::Background(), ff, s.clips, s.project, [&](const model::JobProgress&) { ++events; },
        [&](const model::Clip& c) { failed += c.Status == model::kClipFailed; });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (res.Err || failed > 0) {
      state.SkipWithError("a clip failed to render");
      return;
    }
    state.SetIterationTime(secs);
    renderAllSeconds.push_back(secs);
    progressEvents = events;
    state.counters["progress_events"] = static_cast<double>(events);
  }
}

void BM_ShellCommands(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = bench::Run({"/bin/sh", "-c", s.shellScript});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("a shell command failed");
      return;
    }
    state.SetIterationTime(secs);
    shellSeconds.push_back(secs);
  }
}

// Alternating the two sides spreads slow phases of the machine over both.
BENCHMARK(BM_ShellCommands)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RenderAll)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ShellCommands)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RenderAll)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ShellCommands)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RenderAll)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double a = bench::Median(renderAllSeconds);
  double b = bench::Median(shellSeconds);
  if (a > 0 && b > 0) {
    std::printf("renderer: RenderAll %.3f s, shell %.3f s (medians of %zu and %zu runs)\n", a, b,
                renderAllSeconds.size(), shellSeconds.size());
    std::printf("renderer: wall-time ratio %.4f (goal <= 1.03), progress events %lld\n", a / b,
                static_cast<long long>(progressEvents));
  }
  return 0;
}
