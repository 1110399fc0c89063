// The clip render request and the FFmpeg command lines built from it: the
// canvas for an aspect, the filter graph (a blurred fill behind the fitted
// source, the banner, the burned-in subtitles) and the parsing of FFmpeg's
// progress output.
//
// Thread safety: pure functions; a progressCounter belongs to one run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/model.h"

namespace zelmar::ffmpeg {

// One render request, shared by the renderer, the toolchain provider and ffmpeg::Tools.
struct CutRenderSpec {
  std::string VideoPath;  // source video
  std::string OutPath;    // output MP4 (clip renders only)
  int64_t StartMs = 0;    // clip range in the source
  int64_t EndMs = 0;
  std::string AssPath;  // subtitle document to burn in; empty for none
  model::BannerConfig Banner;
  model::SubtitleStyle Subtitle;  // carried for the document; the graph does not read it
  model::Aspect Aspect;
  int Crf = 0;          // x264 constant rate factor; 0 or less means kDefaultCrf
  int CanvasWidth = 0;  // explicit canvas, used only when both are above 0
  int CanvasHeight = 0;
  // Threads for the decoder, the filter graph and the encoder each; 0 or less
  // leaves them to FFmpeg, which sizes them by the cores the process may use.
  int Threads = 0;
};

inline constexpr int kDefaultCrf = 20;

struct Canvas {
  int Width = 0;
  int Height = 0;
  bool operator==(const Canvas&) const = default;
};

// The output canvas: the explicit size when both values are above 0 (each
// made even, at least 2); otherwise the short side is 720 and the long side
// follows the aspect (9:16 for an invalid one), rounded and made even.
Canvas canvasFor(const model::Aspect& aspect, int explicitWidth, int explicitHeight);

// Milliseconds as seconds with exactly three decimals ("61.500").
std::string formatSeconds(int64_t ms);

// A percentage as a whole number when it is one ("50"), else the shortest
// decimal that reads back exactly ("12.5").
std::string formatPercent(double pct);

// The banner centre as overlay expressions: W*x/100-w/2 and H*y/100-h/2,
// with 0/0 meaning the centre and other values clamped to 0..100.
std::pair<std::string, std::string> bannerOverlayXY(const model::BannerConfig& banner);

// The filter graph, with the result labelled [vout].
std::string buildFilterGraph(int width, int height, const CutRenderSpec& cut);

// The folder the child runs in: the absolute folder of AssPath, so that the
// ass filter can name the document by its bare file name (no filter-graph
// escaping of arbitrary paths). Empty when there is no document or it has
// no folder part.
std::string assWorkDir(const CutRenderSpec& cut);

// Relative media paths made absolute against our working folder, so that
// they name the same files in a child that runs in another folder (see
// assWorkDir), and so that FFmpeg cannot read one as an option or a protocol
// even in ours.
CutRenderSpec resolvePaths(CutRenderSpec cut);

// The whole clip render command line, ffmpeg path first.
std::vector<std::string> cutRenderArgs(std::string_view ffmpegPath, const CutRenderSpec& cut,
                                       const Canvas& canvas);

// The command line of one JPEG preview frame at `positionMs` in the source.
std::vector<std::string> renderFrameArgs(std::string_view ffmpegPath, const CutRenderSpec& cut,
                                         const Canvas& canvas, int64_t positionMs);

// Fraction of a clip done, 0 to 1.
using ProgressCallback = std::function<void(double fraction)>;

// Turns the key=value lines of "-progress pipe:1" into fractions of the
// clip, never going backwards.
class progressCounter {
 public:
  progressCounter(int64_t totalMs, ProgressCallback onUpdate)
      : totalMs_(totalMs), onUpdate_(std::move(onUpdate)) {}

  void line(std::string_view text);

 private:
  void emit(double fraction);

  int64_t totalMs_;
  ProgressCallback onUpdate_;
  double last_ = -1;
};

}  // namespace zelmar::ffmpeg
