/*
 * Builds FFmpeg argument lists from a CutRenderSpec and turns FFmpeg's progress lines back into
 * fractions. Both argument builders share buildFilterGraph, so a preview frame and a finished clip
 * are composed alike. The graph reads the source as input 0 and the banner as input 1, in the
 * order the builders add them. It names the subtitle document without its folder, so the child has
 * to run where assWorkDir points, and media paths go through resolvePaths because that may be
 * another folder.
 */
#include "ffmpeg/render_command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/error.h"
#include "base/numfmt.h"
#include "ffmpeg/internal/paths.h"

namespace zelmar::ffmpeg {
namespace {

constexpr int kShortSide = 720;
constexpr int kBlurRadius = 33;
constexpr int kBlurPasses = 2;

// H.264 in yuv420p stores colour at half size both ways, so each side has to be even. 1081 becomes
// 1082, and zero or a negative value becomes 2.
int makeEven(int64_t v) {
  if (v < 2) return 2;
  // The largest odd int cannot be raised; the largest even one stands in.
  if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max() - 1;
  if (v % 2 != 0) ++v;
  return static_cast<int>(v);
}

double clampPct(double v) {
  return std::clamp(v, 0.0, 100.0);
}

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Whether a document name can stand in the graph as 'name' unchanged.
bool plainFileName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

// The ass filter's filename value for any file name: quoted for the filter's
// option parser, then escaped for the graph parser, so quotes, colons,
// brackets, commas and semicolons in the name stay part of it.
std::string assFileNameValue(std::string_view name) {
  if (plainFileName(name)) {
    std::string quoted(1, '\'');
    quoted.append(name);
    quoted.push_back('\'');
    return quoted;
  }
  std::string option = "'";
  for (char c : name) {
    // Nothing can be escaped inside single quotes, so a quote in the name closes the quoted part,
    // adds an escaped quote and opens a new part.
    if (c == '\'') {
      option += "'\\''";
    } else {
      option += c;
    }
  }
  option += "'";
  std::string graph;
  // The option parser's quotes and backslashes must survive the graph parser, so each gets a
  // backslash. For a'b the first pass gives 'a'\''b' and this one \'a\'\\\'\'b\'. A colon matters
  // to the option parser alone and is already quoted.
  for (char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
}

}  // namespace

Canvas canvasFor(const model::Aspect& aspect, int explicitWidth, int explicitHeight) {
  if (explicitWidth > 0 && explicitHeight > 0) {
    return {makeEven(explicitWidth), makeEven(explicitHeight)};
  }
  int64_t w = aspect.Width;
  int64_t h = aspect.Height;
  if (w <= 0 || h <= 0) {
    w = 9;
    h = 16;
  }
  int64_t shorter = std::min(w, h);
  int64_t longer = std::max(w, h);
  // For 11:13 this is 720*13/11 = 850.9, which rounds to 851 and is then raised to 852.
  double exact =
      static_cast<double>(kShortSide) * static_cast<double>(longer) / static_cast<double>(shorter);
  // Absurd aspects stay within what a size can hold.
  exact = std::min(exact, static_cast<double>(std::numeric_limits<int>::max() - 1));
  int longSide = makeEven(static_cast<int64_t>(std::round(exact)));
  if (w > h) return {longSide, kShortSide};
  return {kShortSide, longSide};
}

std::string formatSeconds(int64_t ms) {
  return FormatDoubleFixed(static_cast<double>(ms) / 1000.0, 3);
}

std::string formatPercent(double pct) {
  // The bound keeps the cast within int64_t; fractions, infinity and NaN go to to_chars instead.
  if (pct == std::trunc(pct) && std::abs(pct) < 1e15) {
    return std::to_string(static_cast<int64_t>(pct));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, pct);
  return std::string(buf, res.ptr);
}

std::pair<std::string, std::string> bannerOverlayXY(const model::BannerConfig& banner) {
  double x = banner.XPct;
  double y = banner.YPct;
  if (x == 0 && y == 0) {
    x = 50;
    y = 50;
  } else {
    x = clampPct(x);
    y = clampPct(y);
  }
  // W and H are the canvas, w and h the scaled banner. Subtracting half the banner turns its
  // centre into the top left corner that overlay expects.
  return {"W*" + formatPercent(x) + "/100-w/2", "H*" + formatPercent(y) + "/100-h/2"};
}

// Each step names its output, and label holds the name of the latest picture, so the banner and
// subtitle steps can each be left out. Subtitles come last and lie over the banner.
std::string buildFilterGraph(int width, int height, const CutRenderSpec& cut) {
  std::string g;
  g += "[0:v]split=2[bg][fg];";
  // The fill covers the canvas and is cropped, while the front copy fits inside it: on 720x1280 a
  // 1920x1080 source appears at 720x405 over the blur.
  g +=
      Sprintf("[bg]scale=%d:%d:force_original_aspect_ratio=increase,crop=%d:%d,boxblur=%d:%d[bgv];",
              width, height, width, height, kBlurRadius, kBlurPasses);
  g += Sprintf("[fg]scale=%d:%d:force_original_aspect_ratio=decrease[fgs];", width, height);
  g += "[bgv][fgs]overlay=(W-w)/2:(H-h)/2[base];";
  std::string label = "base";
  if (!cut.Banner.ImagePath.empty()) {
    // Wide enough not to overflow for any stored percentage.
    __int128 exactWidth = static_cast<__int128>(width) * cut.Banner.WidthPct / 100;
    int64_t bannerWidth =
        static_cast<int64_t>(std::min<__int128>(exactWidth, std::numeric_limits<int>::max()));
    // A width of zero or less means the full canvas width; 30 percent of 720 gives 216.
    if (bannerWidth <= 0) bannerWidth = width;
    auto [x, y] = bannerOverlayXY(cut.Banner);
    // The -2 lets scale derive an even height that keeps the banner's proportions.
    g += Sprintf("[%d:v]scale=%d:-2[bn];", 1, bannerWidth);
    g += Sprintf("[%s][bn]overlay=%s:%s[preb];", label, x, y);
    label = "preb";
  }
  if (!cut.AssPath.empty()) {
    std::string name = std::filesystem::path(cut.AssPath).filename().string();
    g += "[" + label + "]ass=filename=" + assFileNameValue(name) + "[vout];";
    label = "vout";
  }
  // Without subtitles a pass-through filter supplies [vout], which both command lines map.
  if (label != "vout") g += "[" + label + "]null[vout];";
  g.pop_back();  // the last ";"
  return g;
}

std::string assWorkDir(const CutRenderSpec& cut) {
  if (cut.AssPath.empty()) return {};
  std::filesystem::path parent = std::filesystem::path(cut.AssPath).parent_path();
  if (parent.empty() || parent == ".") return {};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(parent, ec);
  return ec ? parent.string() : abs.lexically_normal().string();
}

CutRenderSpec resolvePaths(CutRenderSpec cut) {
  // Also without a working folder: a relative name could be read by FFmpeg
  // as an option or a protocol ("-x.mp4", "concat:a|b").
  cut.VideoPath = internal::absoluteMediaPath(cut.VideoPath);
  cut.OutPath = internal::absoluteMediaPath(cut.OutPath);
  cut.Banner.ImagePath = internal::absoluteMediaPath(cut.Banner.ImagePath);
  return cut;
}

std::vector<std::string> cutRenderArgs(std::string_view ffmpegPath, const CutRenderSpec& cut,
                                       const Canvas& canvas) {
  std::vector<std::string> args = {std::string(ffmpegPath), "-v", "error", "-y"};
  // A cluster task's share of a node that does not confine it: each stage
  // would otherwise start a thread per core of the machine.
  const std::string threads = cut.Threads > 0 ? std::to_string(cut.Threads) : "";
  // FFmpeg applies an option to the next file named, so this -threads governs decoding the source
  // and the one before OutPath the encoder.
  if (!threads.empty())
    args.insert(args.end(), {"-filter_complex_threads", threads, "-threads", threads});
  // Seeking ahead of -i restarts time stamps near zero, so -t takes a length, not an end, and
  // subtitle times count from the clip's start. A range of 61500 to 75000 gives -ss 61.500 and -t
  // 13.500.
  args.insert(args.end(), {"-ss", formatSeconds(cut.StartMs), "-i", cut.VideoPath});
  if (!cut.Banner.ImagePath.empty()) {
    args.insert(args.end(), {"-i", cut.Banner.ImagePath});
  }
  int crf = cut.Crf > 0 ? cut.Crf : kDefaultCrf;
  // The question mark in 0:a? makes audio optional, so a silent source still renders.
  args.insert(args.end(), {"-t",
                           formatSeconds(cut.EndMs - cut.StartMs),
                           "-filter_complex",
                           buildFilterGraph(canvas.Width, canvas.Height, cut),
                           "-map",
                           "[vout]",
                           "-map",
                           "0:a?",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-crf",
                           std::to_string(crf),
                           "-pix_fmt",
                           "yuv420p",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "192k",
                           "-movflags",
                           "+faststart",
                           "-progress",
                           "pipe:1",
                           "-nostats"});
  if (!threads.empty()) args.insert(args.end(), {"-threads", threads});
  args.push_back(cut.OutPath);
  return args;
}

std::vector<std::string> renderFrameArgs(std::string_view ffmpegPath, const CutRenderSpec& cut,
                                         const Canvas& canvas, int64_t positionMs) {
  // positionMs counts from the start of the source; StartMs is not added. The seek restarts time
  // near zero, so the ass filter draws what the document shows at its own start.
  std::vector<std::string> args = {std::string(ffmpegPath),   "-v", "error",      "-ss",
                                   formatSeconds(positionMs), "-i", cut.VideoPath};
  if (!cut.Banner.ImagePath.empty()) {
    args.insert(args.end(), {"-i", cut.Banner.ImagePath});
  }
  args.insert(args.end(),
              {"-filter_complex", buildFilterGraph(canvas.Width, canvas.Height, cut), "-map",
               "[vout]", "-frames:v", "1", "-an", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"});
  return args;
}

void progressCounter::line(std::string_view text) {
  if (!onUpdate_) return;
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = text.substr(0, eq);
  std::string_view value = text.substr(eq + 1);
  if (key == "progress") {
    if (trimSpace(value) == "end") emit(1);
    return;
  }
  if (key != "out_time_us" && key != "out_time_ms") return;
  // Both keys carry microseconds.
  value = trimSpace(value);
  int64_t us = 0;
  auto res = std::from_chars(value.data(), value.data() + value.size(), us);
  // FFmpeg can write N/A while it has no time yet; such a value is skipped.
  if (res.ec != std::errc() || res.ptr != value.data() + value.size()) return;
  if (us < 0) us = 0;
  int64_t ms = us / 1000;
  double fraction = 0;
  // 6750000 microseconds of a 13500 ms clip give 6750 / 13500 = 0.5. Without a positive length the
  // fraction stays 0 until the end line reports 1.
  if (totalMs_ > 0) {
    fraction = std::clamp(static_cast<double>(ms) / static_cast<double>(totalMs_), 0.0, 1.0);
  }
  emit(fraction);
}

void progressCounter::emit(double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // last_ starts at -1, so a first 0 gets through. Equal values are passed on again; only smaller
  // ones are dropped.
  if (fraction < last_) return;
  last_ = fraction;
  onUpdate_(fraction);
}

}  // namespace zelmar::ffmpeg
