// The one way the rest of the application reaches FFmpeg and ffprobe: the
// active tool set with its status. Operations refuse work while no pair is
// active, and a failure that shows an executable has gone drops the pair
// and reports the loss.
//
// Thread safety: every operation may be called from any thread. The tool
// set is swapped as a whole and no lock is held while a tool runs; an
// operation that already holds a tool set finishes on it even when it is
// replaced meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ffmpeg/tools.h"
#include "model/model.h"
#include "renderer/renderer.h"

namespace zelmar::ffmpegsetup {

class Provider final : public renderer::FFmpeg, public renderer::FrameRenderer {
 public:
  using InvalidateFunc = std::function<void(const std::string& reason)>;

  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Makes `tool` the active set with `status`. Publishes nothing.
  void Activate(std::shared_ptr<const ffmpeg::Tools> tool, model::ToolchainStatus status);
  model::ToolchainStatus Status() const;
  // The active tool set, or ErrInstallFFmpeg when none is active.
  Result<std::shared_ptr<const ffmpeg::Tools>> Acquire() const;
  // Drops the active set; the status keeps only `reason`. Calls the
  // invalidation callback afterwards, outside the lock.
  void Invalidate(const std::string& reason);
  // Who is told when the active pair is dropped; may be empty.
  void SetOnInvalidate(InvalidateFunc fn);

  // The tool operations on the active set (see ffmpeg/tools.h). Without one they
  // fail with ErrInstallFFmpeg at once. A failure whose executables are gone
  // (or which could not find or open them) turns into ErrInstallFFmpeg and
  // drops the pair; any other failure passes through unchanged.
  Result<model::MediaInfo> Probe(const Context& ctx, std::string_view path);
  Error ExtractAudio(const Context& ctx, std::string_view src, std::string_view out,
                     int64_t durationMs = 0, const ffmpeg::ProgressCallback& onProgress = {});
  Result<std::string> GrabFrame(const Context& ctx, std::string_view path, int64_t positionMs);
  Result<int64_t> PosterPosition(const Context& ctx, std::string_view path);
  Result<std::string> CutAndRender(const Context& ctx, const ffmpeg::CutRenderSpec& request,
                                   const ffmpeg::ProgressCallback& onProgress) override;
  Result<std::string> RenderFrame(const Context& ctx, const ffmpeg::CutRenderSpec& request,
                                  int64_t positionMs) override;

 private:
  // The readiness check of a failed operation.
  Error check(const Error& err);

  std::shared_ptr<const ffmpeg::Tools> tool() const;
  void setTool(std::shared_ptr<const ffmpeg::Tools> tool);

  // The tool set is swapped under its own mutex, held only to copy the
  // pointer (libstdc++'s atomic shared_ptr is invisible to ThreadSanitizer).
  mutable std::mutex toolMu_;
  std::shared_ptr<const ffmpeg::Tools> tool_;  // guarded by toolMu_
  mutable std::shared_mutex mu_;
  model::ToolchainStatus status_;  // guarded by mu_
  InvalidateFunc onInvalidate_;    // guarded by mu_
};

}  // namespace zelmar::ffmpegsetup
