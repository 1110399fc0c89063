// RenderAll against the same FFmpeg command lines run one after another from
// a shell: the renderer's own cost (temporary folders, the subtitle
// document, font resolution, progress parsing, promotion) on top of the
// encodes. Three 20-second clips of a 1080p test source on the 9:16 canvas,
// with a banner and subtitles. Prints the wall-time ratio (goal: at most
// 1.03) and the number of progress events.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg/mp4.h"
#include "ffmpeg/render_command.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "renderer/ass_document.h"
#include "renderer/renderer.h"

namespace {

namespace fs = std::filesystem;
using namespace zelmar;

constexpr int kClips = 3;
constexpr int64_t kClipMs = 20000;

std::string toolPath(const char* envName, const char* name) {
  if (const char* v = std::getenv(envName); v && *v) return v;
  Result<std::string> found = platform::LookPath(name);
  return found ? *found : std::string(name);
}

bool run(const std::vector<std::string>& argv) {
  Result<platform::ExitStatus> st = platform::RunProcess(
      Context::Background(), {.Path = argv[0], .Args = {argv.begin() + 1, argv.end()}}, {},
      [](std::string_view chunk) { std::fwrite(chunk.data(), 1, chunk.size(), stderr); });
  return st && st->Success();
}

// Single quotes for the shell.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class mp4Tools final : public renderer::FFmpeg {
 public:
  explicit mp4Tools(ffmpeg::MP4 mp4) : mp4_(std::move(mp4)) {}
  Result<std::string> CutAndRender(const Context& ctx, const ffmpeg::CutRenderSpec& cut,
                                   const ffmpeg::ProgressCallback& onProgress) const override {
    return mp4_.CutAndRender(ctx, cut, onProgress);
  }

 private:
  ffmpeg::MP4 mp4_;
};

struct Setup {
  std::string root;
  std::string ffmpegPath = toolPath("ZELMAR_TEST_FFMPEG", "ffmpeg");
  std::string ffprobePath = toolPath("ZELMAR_TEST_FFPROBE", "ffprobe");
  model::ProjectData project;
  model::List<model::Clip> clips;
  std::string shellScript;  // the three command lines, one after another
  bool ok = false;

  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "zelmar-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root = tmpl;
    std::string source = root + "/source.mp4";
    std::string banner = root + "/banner.png";
    std::fprintf(stderr, "making a %d-second 1080p test source...\n",
                 static_cast<int>(kClips * kClipMs / 1000 + 2));
    std::string seconds = std::to_string(kClips * kClipMs / 1000 + 2);
    if (!run({ffmpegPath,  "-v",
              "error",     "-y",
              "-f",        "lavfi",
              "-i",        "testsrc2=size=1920x1080:rate=30:duration=" + seconds,
              "-f",        "lavfi",
              "-i",        "sine=frequency=440:sample_rate=48000:duration=" + seconds,
              "-c:v",      "libx264",
              "-preset",   "ultrafast",
              "-pix_fmt",  "yuv420p",
              "-c:a",      "aac",
              "-shortest", source}) ||
        !run({ffmpegPath, "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=400x80",
              "-frames:v", "1", banner})) {
      return;
    }
    project.Name = "bench";
    project.VideoPath = source;
    project.OutputDir = root + "/project";
    project.Aspect = {9, 16};
    project.Banner.ImagePath = banner;
    project.Banner.WidthPct = 80;
    project.Banner.XPct = 50;
    project.Banner.YPct = 10;
    project.Subtitle.FontFamily = "DejaVu Sans";
    project.Subtitle.FontSizePx = 56;
    project.Subtitle.ColorHex = "#FFFFFF";
    project.Subtitle.OutlineHex = "#000000";
    project.Subtitle.XPct = 50;
    project.Subtitle.YPct = 80;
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
    ok = buildShellScript();
  }

  ~Setup() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // The same command lines RenderClip runs, with documents and outputs of
  // their own so that both sides do the same work.
  bool buildShellScript() {
    std::string dir = root + "/shell";
    fs::create_directories(dir);
    ffmpeg::Canvas canvas = ffmpeg::canvasFor(project.Aspect, 0, 0);
    renderer::ResolvedStyle style = renderer::resolveStyle(Context::Background(), project.Subtitle);
    shellScript = "set -e\ncd " + shellQuote(dir) + "\n";
    for (const model::Clip& c : clips) {
      std::string base = renderer::clipBaseName(c.Index);
      ffmpeg::CutRenderSpec cut;
      cut.VideoPath = project.VideoPath;
      cut.OutPath = dir + "/" + base + ".mp4";
      cut.StartMs = c.StartMs;
      cut.EndMs = c.EndMs;
      cut.AssPath = dir + "/" + base + ".ass";
      cut.Banner = project.Banner;
      cut.Aspect = project.Aspect;
      if (renderer::writeAss(cut.AssPath, style.Style, canvas.Width, canvas.Height, c)) {
        return false;
      }
      std::string line;
      for (const std::string& arg : ffmpeg::cutRenderArgs(ffmpegPath, cut, canvas)) {
        line += shellQuote(arg) + " ";
      }
      shellScript += line + ">/dev/null\n";
    }
    return true;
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
  mp4Tools ff(ffmpeg::MP4(s.ffmpegPath, s.ffprobePath));
  for (auto _ : state) {
    int64_t events = 0;
    int failed = 0;
    auto start = std::chrono::steady_clock::now();
    renderer::RenderAllResult res = renderer::RenderAll(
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
    bool ok = run({"/bin/sh", "-c", s.shellScript});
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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double a = median(renderAllSeconds);
  double b = median(shellSeconds);
  if (a > 0 && b > 0) {
    std::printf("renderer: RenderAll %.3f s, shell %.3f s (medians of %zu and %zu runs)\n", a, b,
                renderAllSeconds.size(), shellSeconds.size());
    std::printf("renderer: wall-time ratio %.4f (goal <= 1.03), progress events %lld\n", a / b,
                static_cast<long long>(progressEvents));
  }
  return 0;
}
