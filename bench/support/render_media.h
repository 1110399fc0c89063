// The media and the project of the render comparisons: a 1080p test source
// with audio, a banner, the project that renders its clips on the 9:16
// canvas with banner and subtitles, and the renderer's command lines for
// those clips as one shell script. Benchmark code only.
#pragma once

#include <string>

#include "bench/support/bench.h"
#include "ffmpeg/render_command.h"
#include "model/model.h"
#include "renderer/ass_document.h"
#include "renderer/renderer.h"

namespace zelmar::bench {

// A `seconds`-long 1080p30 test picture with a 440 Hz tone at `path`.
inline bool MakeSource(const std::string& ffmpeg, const std::string& path, int seconds) {
  std::fprintf(stderr, "making a %d-second 1080p test source...\n", seconds);
  const std::string duration = std::to_string(seconds);
  return Run({ffmpeg,      "-v",
              "error",     "-y",
              "-f",        "lavfi",
              "-i",        "testsrc2=size=1920x1080:rate=30:duration=" + duration,
              "-f",        "lavfi",
              "-i",        "sine=frequency=440:sample_rate=48000:duration=" + duration,
              "-c:v",      "libx264",
              "-preset",   "ultrafast",
              "-pix_fmt",  "yuv420p",
              "-c:a",      "aac",
              "-shortest", path});
}

// A red 400x80 banner image at `path`.
inline bool MakeBanner(const std::string& ffmpeg, const std::string& path) {
  return Run({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=400x80",
              "-frames:v", "1", path});
}

// The project of the comparisons: `source` on the 9:16 canvas with `banner`
// at the top and white subtitles near the bottom, rendered into `outputDir`.
inline model::ProjectData RenderProject(const std::string& outputDir, const std::string& source,
                                        const std::string& banner) {
  model::ProjectData p = model::DefaultProjectData(outputDir);
  p.Name = "bench";
  p.VideoPath = source;
  p.Aspect = {9, 16};
  p.Banner.ImagePath = banner;
  p.Banner.WidthPct = 80;
  p.Banner.XPct = 50;
  p.Banner.YPct = 10;
  p.Subtitle.FontFamily = "DejaVu Sans";
  p.Subtitle.FontSizePx = 56;
  p.Subtitle.ColorHex = "#FFFFFF";
  p.Subtitle.OutlineHex = "#000000";
  p.Subtitle.XPct = 50;
  p.Subtitle.YPct = 80;
  return p;
}

// The renderer's command lines for `clips`, one after another, each with a
// subtitle document and an output of its own in `dir`; empty when a document
// could not be written.
inline std::string RenderScript(const std::string& ffmpeg, const model::ProjectData& project,
                                const model::List<model::Clip>& clips, const std::string& dir) {
  std::filesystem::create_directories(dir);
  ffmpeg::Canvas canvas = ffmpeg::canvasFor(project.Aspect, 0, 0);
  model::SubtitleStyle style =
      renderer::resolveStyle(Context::Background(), project.Subtitle).Style;
  std::string text = "set -e\ncd " + ShellQuote(dir) + "\n";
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
    if (renderer::writeAss(cut.AssPath, style, canvas.Width, canvas.Height, c)) return {};
    for (const std::string& arg : ffmpeg::cutRenderArgs(ffmpeg, cut, canvas)) {
      text += ShellQuote(arg) + " ";
    }
    text += ">/dev/null\n";
  }
  return text;
}

}  // namespace zelmar::bench
