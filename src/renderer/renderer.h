// Clip rendering and preview frames: each clip is rendered into a private
// temporary folder inside <OutputDir>/rendered and promoted under its final
// name (clip_NNN.mp4 with its clip_NNN.ass sidecar) only after the whole
// render succeeded, so an older render stays in place until a new one is
// complete and a failed or cancelled render leaves nothing behind.
//
// Thread safety: RenderAll renders on worker threads as well as the calling
// one (see there); the other operations run on the calling thread and call
// their callbacks there. Renders of different clips and previews may run at the
// same time; each uses its own uniquely named temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffmpeg/render_command.h"
#include "model/model.h"

namespace zelmar::renderer {

// Renders one clip request into cut.OutPath; implemented by the toolchain
// provider (ffmpegsetup::Provider), which runs ffmpeg::Tools. Called from
// several threads at once.
class FFmpeg {
 public:
  virtual ~FFmpeg() = default;
  virtual Result<std::string> CutAndRender(const Context& ctx, const ffmpeg::CutRenderSpec& cut,
                                           const ffmpeg::ProgressCallback& onProgress) = 0;
};

// Renders one styled JPEG frame; implemented by the toolchain provider.
class FrameRenderer {
 public:
  virtual ~FrameRenderer() = default;
  virtual Result<std::string> RenderFrame(const Context& ctx, const ffmpeg::CutRenderSpec& cut,
                                          int64_t positionMs) = 0;
};

// The base name of a clip's files: "clip_%03d" of its Index.
std::string clipBaseName(int64_t index);

// Renders `clip` of `project` and returns the path of the promoted video,
// <OutputDir>/rendered/clip_NNN.mp4. `onProgress` (may be empty) receives the
// clip's fraction done.
// Errors: "renderer: OutputDir is required", "renderer: VideoPath is
// required", "renderer: creating <dir>: ...", "renderer: writing ass ...",
// "renderer: clip <index>: ..." around the FFmpeg failure (a RunError, or the
// cancellation), the token's error when it ended after FFmpeg finished,
// "renderer: promoting video: ...".
Result<std::string> RenderClip(const Context& ctx, FFmpeg& ff,
                               const ffmpeg::ProgressCallback& onProgress, const model::Clip& clip,
                               const model::ProjectData& project);

// The same on `canvas`, one of the project's extra canvases: the project's
// placements where the canvas sets its own, on its canvas size, into
// <OutputDir>/rendered/<width>x<height>/clip_NNN.mp4.
Result<std::string> RenderCanvasClip(const Context& ctx, FFmpeg& ff,
                                     const ffmpeg::ProgressCallback& onProgress,
                                     const model::Clip& clip, const model::ProjectData& project,
                                     const model::ExtraCanvas& canvas);

using JobProgressCallback = std::function<void(const model::JobProgress&)>;
using ClipCallback = std::function<void(const model::Clip&)>;

// What RenderAll goes on with for one clip, once the caller has it to
// itself: the clip as it is now and the canvases to render, or no clip to
// leave it as it was. `Hold` is kept until the clip's last onClip call has
// returned (a lock on the clip, for one).
using Claim = model::RenderClaim;
// Called with the clip as listed, on the thread that is about to render it
// and with none of RenderAll's locks held; it may wait. A failure ends the
// clip as failed, or, once `ctx` has ended, leaves it as it was.
using ClaimCallback = std::function<Result<Claim>(const model::Clip& listed)>;

// How many clips RenderAll renders at once: ZELMAR_RENDER_JOBS when it holds
// a positive number, else `setting` when positive, else RenderJobsForCores
// of the cores this process may use.
int RenderJobs(int setting);

// The thread count each clip's FFmpeg is given: ZELMAR_FFMPEG_THREADS when it
// holds a positive number, else 0 (FFmpeg's own choice).
int FFmpegThreads();

// One clip for about every 2.6 cores, and two from two cores on (one on a
// single core).
int RenderJobsForCores(int cores);

// Renders `clips` on a copy of the list, up to `jobs` at once (clips start in
// list order), each on the canvases its entry of `choices` names (every
// canvas of the clip when it has no entry) one after another, the main one
// first. Reports each clip's status change to `onClip` (required) and the
// progress of the whole list to `onProgress` (may be empty). The callbacks
// may come from worker threads but never two at a time, and a clip's own
// calls keep their order: "rendering", its fractions over all its canvases,
// then "done" or "failed". Pct is the share of the canvas renders done,
// counting the fractions of those in progress; it never goes back. Each
// canvas rendered gets its OutputPath and a version raised by one (the
// clip's own for the main canvas). A canvas that fails makes the clip
// "failed" with its message and the others go on; a cancellation marks the
// clips in progress "failed", ends their FFmpeg runs and leaves the clips not
// yet started as they were. With `claim`, each clip is claimed before it
// starts and rendered as the claim gives it.
model::RenderAllResult RenderAll(const Context& ctx, FFmpeg& ff, model::List<model::Clip> clips,
                                 const model::ProjectData& project,
                                 const JobProgressCallback& onProgress, const ClipCallback& onClip,
                                 int jobs = 1, const std::vector<model::CanvasChoice>& choices = {},
                                 const ClaimCallback& claim = {});

struct PreviewResult {
  std::string JPEG;
  model::RenderGeometry Geometry;
};

// One styled frame of the project at `positionMs`, with a one-second cue for
// every script segment covering it, or `fallbackText` when none does.
// Errors: creating the scratch folder, "renderer: writing ass ...", the
// frame renderer's failure.
Result<PreviewResult> RenderPreview(const Context& ctx, FrameRenderer& fr,
                                    const model::Script& script, int64_t positionMs,
                                    const std::string& fallbackText,
                                    const model::ProjectData& project);

}  // namespace zelmar::renderer
