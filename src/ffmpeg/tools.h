// The FFmpeg and ffprobe pair with every tool operation of the application: probing, audio
// extraction, frame grabs, clip renders and preview frames, each one child run through a
// ProcessRunner.
//
// Thread safety: read-only after construction; any number of operations may
// run at once on one Tools value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ffmpeg/render_command.h"
#include "ffmpeg/runner.h"
#include "model/model.h"

namespace zelmar::ffmpeg {

class Tools {
 public:
  // The executable paths are used as given; which pair is chosen is the
  // toolchain's business.
  Tools(std::string ffmpegPath, std::string ffprobePath,
        std::shared_ptr<const ProcessRunner> runner = StandardRunner());

  const std::string& FFmpegPath() const { return ffmpegPath_; }
  const std::string& FFprobePath() const { return ffprobePath_; }
  const std::shared_ptr<const ProcessRunner>& Runner() const { return runner_; }

  // Duration, size, frame rate and audio presence of a media file. A file
  // without video, audio or duration is not refused; the caller decides.
  // Errors: the runner's failure unchanged; "ffmpeg probe: decoding ffprobe
  // JSON: ..." for output that is not ffprobe's JSON.
  Result<model::MediaInfo> Probe(const Context& ctx, std::string_view path) const;

  // Writes a 16 kHz mono 16-bit PCM track of `src` to `out` (a .wav path),
  // replacing any file there. With `onProgress`, reports the share of the
  // track written so far on this thread, out of `durationMs` (the source's
  // length; when 0 the share stays 0 until the end reports 1).
  // Errors: the runner's failure unchanged.
  Error ExtractAudio(const Context& ctx, std::string_view src, std::string_view out,
                     int64_t durationMs = 0, const ProgressCallback& onProgress = {}) const;

  // One JPEG frame of the source at `positionMs`.
  // Errors: the runner's failure; "ffmpeg: no frame produced" for no output.
  Result<std::string> GrabFrame(const Context& ctx, std::string_view path,
                                int64_t positionMs) const;

  // Where a still of the file should be taken, in ms from its start: 0,
  // unless the opening frame is dark (a film fading in from black), then the
  // first frame within the opening seconds that is not, or the brightest of
  // them. Errors: the runner's failure; "ffmpeg: no frame
  // produced" for a file without video.
  Result<int64_t> PosterPosition(const Context& ctx, std::string_view path) const;

  // Renders the clip of `cut` into cut.OutPath, reporting the fraction done
  // to `onProgress` (may be empty) on this thread. Returns the output path.
  // Errors: "ffmpeg: render request requires video path, output path and a
  // positive duration"; a RunError (stage "render"); the token's error, in
  // which case a partly written output is left for the caller to remove.
  Result<std::string> CutAndRender(const Context& ctx, const CutRenderSpec& cut,
                                   const ProgressCallback& onProgress) const;

  // One styled JPEG frame of the composition at `positionMs` in the source;
  // the subtitle document's time 0 is that position. Empty output is an
  // empty image. Errors: a RunError (stage "preview"); the token's error.
  Result<std::string> RenderFrame(const Context& ctx, const CutRenderSpec& cut,
                                  int64_t positionMs) const;

 private:
  std::string ffmpegPath_;
  std::string ffprobePath_;
  std::shared_ptr<const ProcessRunner> runner_;
};

// Reads ffprobe's "-print_format json -show_format -show_streams" output.
// Errors: "decoding ffprobe JSON: ..." (not yet wrapped in "ffmpeg probe: ").
Result<model::MediaInfo> parseProbeOutput(std::string_view json);

// How far into a file PosterPosition looks for a frame that is not dark.
inline constexpr int64_t kPosterWindowMs = 8000;

// The poster position read from the per-frame lines of FFmpeg's metadata
// filter ("frame:N pts:P pts_time:T", then "lavfi.signalstats.YAVG=Y"): 0
// when the first frame is lit, else the time of the first lit frame, else
// that of the brightest; 0 for no frames.
int64_t posterPositionOf(std::string_view metadata);

// A frame rate as ffprobe writes it ("30000/1001", "25"); 0 when unreadable.
double parseRational(std::string_view text);

}  // namespace zelmar::ffmpeg
