/*
 * Runs ffprobe and FFmpeg through a ProcessRunner and turns their output into media facts, frames,
 * a poster time and progress. Each operation makes its media paths absolute, builds an argument
 * list and hands it to the runner under a stage name that failures carry. Reading the text is left
 * to free functions such as parseProbeOutput and posterPositionOf, which work without a child. The
 * operations change no member, so one call leaves nothing behind for the next.
 */
#include "ffmpeg/tools.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/numfmt.h"
#include "ffmpeg/internal/paths.h"
#include "logging/logger.h"

namespace zelmar::ffmpeg {
namespace {

// ffprobe prints the duration as a JSON string, so it is kept as text for readDouble to parse.
struct ffprobeFormat {
  std::string duration;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("duration", &ffprobeFormat::duration)};
  }
};

struct ffprobeStream {
  std::string codec_type;
  int64_t width = 0;
  int64_t height = 0;
  std::string avg_frame_rate;
  std::string r_frame_rate;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("codec_type", &ffprobeStream::codec_type),
                      json::F("width", &ffprobeStream::width),
                      json::F("height", &ffprobeStream::height),
                      json::F("avg_frame_rate", &ffprobeStream::avg_frame_rate),
                      json::F("r_frame_rate", &ffprobeStream::r_frame_rate)};
  }
};

struct ffprobeJSON {
  ffprobeFormat format;
  std::vector<ffprobeStream> streams;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("format", &ffprobeJSON::format),
                      json::F("streams", &ffprobeJSON::streams)};
  }
};

std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// The whole text as a double with a "." decimal point. Not strtod: the
// window toolkit sets the user's locale, and a decimal comma there would cut
// ffprobe's "12.345" short.
bool readDouble(std::string_view text, double* out) {
  // from_chars refuses a leading plus, so it is removed here. "+-5" would then pass as -5 and is
  // turned away.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  // from_chars accepts both "nan" and "inf". Infinity gets through here, which is why
  // parseProbeOutput tests isfinite as well.
  if (std::isnan(v)) return false;
  *out = v;
  return true;
}

double parseFPS(const ffprobeStream& s) {
  double avg = parseRational(s.avg_frame_rate);
  // ffprobe gives "0/0" for an average rate it cannot tell; that reads as 0, and r_frame_rate is
  // used instead.
  if (avg > 0) return avg;
  return parseRational(s.r_frame_rate);
}

// Elapsed wall time as seconds with milliseconds ("1.234s").
std::string wallSince(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return FormatDoubleFixed(static_cast<double>(ms) / 1000.0, 3) + "s";
}

}  // namespace

// Returns 0 for text it cannot read, so 0 serves as "no rate". "30000/1001" gives about 29.97 and
// a plain "25" gives 25; a zero divisor counts as unreadable.
double parseRational(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text == "0/0") return 0;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    double num = 0;
    double den = 0;
    if (!readDouble(text.substr(0, slash), &num) || !readDouble(text.substr(slash + 1), &den) ||
        den == 0) {
      return 0;
    }
    return num / den;
  }
  double v = 0;
  return readDouble(text, &v) ? v : 0;
}

Result<model::MediaInfo> parseProbeOutput(std::string_view text) {
  ffprobeJSON probe;
  if (Error err = json::Decode(text, probe)) return Fail(Errorf("decoding ffprobe JSON: %w", err));
  model::MediaInfo info;
  double seconds = 0;
  // A missing or unreadable duration does not fail the probe; DurationMs keeps its initial value.
  // "12.345" becomes 12345, with round absorbing the small error of the double product.
  if (readDouble(trimSpace(probe.format.duration), &seconds) && std::isfinite(seconds)) {
    double ms = std::round(seconds * 1000);
    // Out-of-range durations are as unreadable as missing ones.
    if (std::abs(ms) < 9.2e18) info.DurationMs = static_cast<int64_t>(ms);
  }
  // info.Width doubles as the mark that no video was taken yet: the first video stream with a
  // width supplies size and rate, and later ones, such as cover art, are passed over.
  for (const ffprobeStream& s : probe.streams) {
    if (s.codec_type == "audio") {
      info.HasAudio = true;
    } else if (s.codec_type == "video" && info.Width == 0) {
      info.Width = s.width;
      info.Height = s.height;
      info.Fps = parseFPS(s);
    }
  }
  return info;
}

// runner must not be null: the methods call it without a check.
Tools::Tools(std::string ffmpegPath, std::string ffprobePath,
             std::shared_ptr<const ProcessRunner> runner)
    : ffmpegPath_(std::move(ffmpegPath)),
      ffprobePath_(std::move(ffprobePath)),
      runner_(std::move(runner)) {}

Result<model::MediaInfo> Tools::Probe(const Context& ctx, std::string_view path) const {
  std::string media = internal::absoluteMediaPath(path);
  Result<std::string> out = runner_->Output(ctx, "probe", "",
                                            {ffprobePath_, "-v", "error", "-print_format", "json",
                                             "-show_format", "-show_streams", media});
  // The runner's error goes up without a prefix; only a decoding failure gets one.
  if (!out) return Fail(out.error());
  Result<model::MediaInfo> info = parseProbeOutput(*out);
  if (!info) return Fail(Errorf("ffmpeg probe: %w", info.error()));
  logging::Info("ffmpeg: probed", {{"path", media},
                                   {"durationMs", info->DurationMs},
                                   {"width", info->Width},
                                   {"height", info->Height},
                                   {"fps", info->Fps},
                                   {"hasAudio", info->HasAudio}});
  return info;
}

Error Tools::ExtractAudio(const Context& ctx, std::string_view src, std::string_view out,
                          int64_t durationMs, const ProgressCallback& onProgress) const {
  std::string in = internal::absoluteMediaPath(src);
  std::string wav = internal::absoluteMediaPath(out);
  std::vector<std::string> args = {ffmpegPath_, "-v", "error", "-y",    "-i",   in,         "-vn",
                                   "-ac",       "1",  "-ar",   "16000", "-c:a", "pcm_s16le"};
  LineCallback onLine;
  std::optional<progressCounter> counter;
  if (onProgress) {
    // The same key=value stream as a clip render's, read by the same counter.
    args.insert(args.end(), {"-progress", "pipe:1", "-nostats"});
    // onLine refers to counter, and both outlive Run, which delivers its lines before returning.
    // durationMs only scales the fraction and does not limit what is extracted.
    counter.emplace(durationMs, onProgress);
    onLine = [&counter](std::string_view line) { counter->line(line); };
  }
  args.push_back(wav);
  Error err = runner_->Run(ctx, "extract-audio", "", args, onLine);
  if (err) return err;
  logging::Info("ffmpeg: extracted audio", {{"src", in}, {"out", wav}});
  return {};
}

Result<std::string> Tools::GrabFrame(const Context& ctx, std::string_view path,
                                     int64_t positionMs) const {
  Result<std::string> out = runner_->Output(
      ctx, "grab-frame", "",
      {ffmpegPath_, "-v", "error", "-ss", formatSeconds(positionMs), "-i",
       internal::absoluteMediaPath(path), "-frames:v", "1", "-f", "mjpeg", "pipe:1"});
  if (!out) return Fail(out.error());
  // FFmpeg can exit successfully without a picture, for instance when positionMs lies past the
  // end, so empty output counts as a failure.
  if (out->empty()) return Fail(Error::New("ffmpeg: no frame produced"));
  return out;
}

namespace {

// A mean luma below this is dark: video black is 16, a dim but readable
// scene sits well above.
constexpr double kDarkMean = 40;

struct lumaSample {
  double at = 0;  // seconds
  double mean = 0;
};

// The samples of the metadata filter's lines; unreadable ones are skipped.
std::vector<lumaSample> lumaSamples(std::string_view metadata) {
  constexpr std::string_view kTime = "pts_time:";
  constexpr std::string_view kMean = "lavfi.signalstats.YAVG=";
  std::vector<lumaSample> out;
  // The filter prints a line with the time and then one with the value, so the time is held here
  // until its value arrives. "pts_time:0.08" followed by "lavfi.signalstats.YAVG=52" yields the
  // sample {0.08, 52}.
  double at = 0;
  while (!metadata.empty()) {
    size_t nl = metadata.find('\n');
    std::string_view line = trimSpace(metadata.substr(0, nl));
    metadata.remove_prefix(nl == std::string_view::npos ? metadata.size() : nl + 1);
    if (size_t t = line.find(kTime); t != std::string_view::npos) {
      if (!readDouble(trimSpace(line.substr(t + kTime.size())), &at)) at = 0;
      continue;
    }
    double mean = 0;
    if (line.starts_with(kMean) && readDouble(line.substr(kMean.size()), &mean)) {
      out.push_back({at, mean});
    }
  }
  return out;
}

}  // namespace

// Picks the first lit frame, else the brightest of the dark ones. Means of 16, 25 and 52 at 0,
// 0.04 and 0.08 seconds give 80.
int64_t posterPositionOf(std::string_view metadata) {
  std::vector<lumaSample> samples = lumaSamples(metadata);
  // A file that opens lit keeps its own start, whatever its first time stamp.
  if (samples.empty() || samples.front().mean >= kDarkMean) return 0;
  const lumaSample* brightest = &samples.front();
  for (const lumaSample& s : samples) {
    // Rounding up keeps the position from falling before the frame: 0.0417 seconds gives 42.
    if (s.mean >= kDarkMean) return static_cast<int64_t>(std::ceil(s.at * 1000));
    if (s.mean > brightest->mean) brightest = &s;
  }
  // When no later frame is brighter, as in an all-black opening, the start is kept.
  if (brightest == &samples.front()) return 0;
  return static_cast<int64_t>(std::ceil(brightest->at * 1000));
}

Result<int64_t> Tools::PosterPosition(const Context& ctx, std::string_view path) const {
  // The first frame alone, then (only when it is dark) every frame of the
  // opening; each shrunk before it is measured.
  auto measure = [&](bool opening) -> Result<std::string> {
    std::vector<std::string> args = {ffmpegPath_, "-v", "error"};
    if (opening) args.insert(args.end(), {"-t", formatSeconds(kPosterWindowMs)});
    args.insert(args.end(), {"-i", internal::absoluteMediaPath(path), "-an", "-sn"});
    if (!opening) args.insert(args.end(), {"-frames:v", "1"});
    // The file=- target sends the values to standard output, where Output collects them, and the
    // null muxer discards the pictures. The key must match the one lumaSamples looks for.
    args.insert(args.end(),
                {"-vf", "scale=32:18,signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
                 "-f", "null", "-"});
    return runner_->Output(ctx, "poster", "", args);
  };
  Result<std::string> first = measure(false);
  if (!first) return Fail(first.error());
  std::vector<lumaSample> start = lumaSamples(*first);
  if (start.empty()) return Fail(Error::New("ffmpeg: no frame produced"));
  if (start.front().mean >= kDarkMean) return 0;
  Result<std::string> opening = measure(true);
  if (!opening) return Fail(opening.error());
  // If the second run yields no samples, posterPositionOf returns 0 and the start is used.
  return posterPositionOf(*opening);
}

Result<std::string> Tools::CutAndRender(const Context& ctx, const CutRenderSpec& cut,
                                        const ProgressCallback& onProgress) const {
  // An equal start and end is refused too, so the length given to -t and to the counter is above
  // 0.
  if (cut.VideoPath.empty() || cut.OutPath.empty() || cut.StartMs >= cut.EndMs) {
    return Fail(Error::New(
        "ffmpeg: render request requires video path, output path and a positive duration"));
  }
  auto start = std::chrono::steady_clock::now();
  Canvas canvas = canvasFor(cut.Aspect, cut.CanvasWidth, cut.CanvasHeight);
  std::string workDir = assWorkDir(cut);
  // The child may run in the document's folder, where relative media paths would point elsewhere,
  // so the command is built from resolved and not from cut.
  CutRenderSpec resolved = resolvePaths(cut);
  std::vector<std::string> args = cutRenderArgs(ffmpegPath_, resolved, canvas);
  progressCounter counter(cut.EndMs - cut.StartMs, onProgress);
  Error err = runner_->Run(ctx, "render", workDir, args,
                           [&](std::string_view line) { counter.line(line); });
  if (err) return Fail(err);
  logging::Info("ffmpeg: rendered clip",
                {{"out", resolved.OutPath},
                 {"rangeMs", Sprintf("[%d %d]", cut.StartMs, cut.EndMs)},
                 {"canvas", Sprintf("[%d %d]", canvas.Width, canvas.Height)},
                 {"workDir", workDir},
                 {"wall", wallSince(start)}});
  // Returns the path as the caller wrote it, not the absolute form used in the command.
  return cut.OutPath;
}

Result<std::string> Tools::RenderFrame(const Context& ctx, const CutRenderSpec& cut,
                                       int64_t positionMs) const {
  Canvas canvas = canvasFor(cut.Aspect, cut.CanvasWidth, cut.CanvasHeight);
  std::string workDir = assWorkDir(cut);
  CutRenderSpec resolved = resolvePaths(cut);
  // Canvas, graph and folder are worked out as for a clip, so the preview matches the render.
  // StartMs, EndMs, Crf and Threads play no part; positionMs alone picks the frame.
  return runner_->Output(ctx, "preview", workDir,
                         renderFrameArgs(ffmpegPath_, resolved, canvas, positionMs));
}

}  // namespace zelmar::ffmpeg
