/*
 * Hands media operations to the currently active tool set and withdraws that set when it stops
 * being usable. Activate stores a set with its status; each operation takes its own reference to
 * the set, fails with ErrInstallFFmpeg when there is none, and sends errors through check. That
 * step may call Invalidate, which empties the provider and notifies the registered callback.
 * toolMu_ guards the set, mu_ guards the status and the callback, and neither is held while a tool
 * runs.
 */
#include "ffmpegsetup/provider.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "ffmpegsetup/internal/discovery.h"
#include "ffmpegsetup/toolchain.h"

namespace zelmar::ffmpegsetup {

namespace {

// Whether the executable is still usable: an existing, non-empty regular
// file. Links are followed, because a pair found on the search path may
// consist of links, and dropping such a pair on every failed operation
// would be wrong.
bool stillThere(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// Returns a shared owner, so a running operation keeps its set alive even if Invalidate or
// Activate replaces it meanwhile.
std::shared_ptr<const ffmpeg::Tools> Provider::tool() const {
  std::lock_guard lock(toolMu_);
  return tool_;
}

void Provider::setTool(std::shared_ptr<const ffmpeg::Tools> tool) {
  std::lock_guard lock(toolMu_);
  tool_.swap(tool);
  // The previous set, if this was its last owner, goes after the lock.
}

// The set is stored before the status, so whoever reads the new status comes after the set was put
// in place.
void Provider::Activate(std::shared_ptr<const ffmpeg::Tools> tool, model::ToolchainStatus status) {
  setTool(std::move(tool));
  std::unique_lock lock(mu_);
  status_ = std::move(status);
}

model::ToolchainStatus Provider::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

Result<std::shared_ptr<const ffmpeg::Tools>> Provider::Acquire() const {
  std::shared_ptr<const ffmpeg::Tools> tool = this->tool();
  if (!tool) return Fail(ErrInstallFFmpeg());
  return tool;
}

// The set goes first, so new operations are turned away before the callback hears of it.
void Provider::Invalidate(const std::string& reason) {
  setTool(nullptr);
  InvalidateFunc notify;
  {
    std::unique_lock lock(mu_);
    status_ = internal::notReady(reason);
    notify = onInvalidate_;
  }
  // Called on a copy and outside the lock, so the callback may itself call Status or
  // SetOnInvalidate without a deadlock.
  if (notify) notify(reason);
}

void Provider::SetOnInvalidate(InvalidateFunc fn) {
  std::unique_lock lock(mu_);
  onInvalidate_ = std::move(fn);
}

// Success passes through unchanged. Otherwise the result is ErrInstallFFmpeg when the tools are
// judged lost, or the original error when the operation itself failed.
Error Provider::check(const Error& err) {
  if (!err) return {};
  model::ToolchainStatus status = Status();
  // Looks at the files whatever the error says, since a vanished executable can surface as any
  // kind of failure. A status that is not ready is skipped.
  if (status.Ready && (!stillThere(status.FFmpegPath) || !stillThere(status.FFprobePath))) {
    Invalidate("not found");
    return ErrInstallFFmpeg();
  }
  // Applies even when both files are still there: stillThere tests type and size, not permissions.
  if (Is(err, ErrNotExist()) || Is(err, ErrPermission())) {
    Invalidate(err.Message());
    return Errorf("%w: %s", ErrInstallFFmpeg(), err.Message());
  }
  return err;
}

Result<model::MediaInfo> Provider::Probe(const Context& ctx, std::string_view path) {
  std::shared_ptr<const ffmpeg::Tools> tool = this->tool();
  if (!tool) return Fail(ErrInstallFFmpeg());
  Result<model::MediaInfo> info = tool->Probe(ctx, path);
  if (!info) return Fail(check(info.error()));
  return info;
}

Error Provider::ExtractAudio(const Context& ctx, std::string_view src, std::string_view out,
                             int64_t durationMs, const ffmpeg::ProgressCallback& onProgress) {
  std::shared_ptr<const ffmpeg::Tools> tool = this->tool();
  if (!tool) return ErrInstallFFmpeg();
  // Needs no branch for success, because check returns an empty error for an empty one.
  return check(tool->ExtractAudio(ctx, src, out, durationMs, onProgress));
}

Result<std::string> Provider::GrabFrame(const Context& ctx, std::string_view path,
                                        int64_t positionMs) {
  std::shared_ptr<const ffmpeg::Tools> tool = this->tool();
  if (!tool) return Fail(ErrInstallFFmpeg());
  Result<std::string> frame = tool->GrabFrame(ctx, path, positionMs);
  if (!frame) return Fail(check(frame.error()));
  return frame;
}

Result<int64_t> Provider::PosterPosition(const Context& ctx, std::string_view path) {
  std::shared_ptr<const ffmpeg::Tools> tool = this->tool();
  if (!tool) return Fail(ErrInstallFFmpeg());
  Result<int64_t> position = tool->PosterPosition(ctx, path);
  if (!position) return Fail(check(position.error()));
  return position;
}

Result<std::string> Provider::CutAndRender(const Context& ctx, const ffmpeg::CutRenderSpec& request,
                                           const ffmpeg::ProgressCallback& onProgress) {
  std::shared_ptr<const ffmpeg::Tools> tool = this->tool();
  if (!tool) return Fail(ErrInstallFFmpeg());
  Result<std::string> out = tool->CutAndRender(ctx, request, onProgress);
  if (!out) return Fail(check(out.error()));
  return out;
}

Result<std::string> Provider::RenderFrame(const Context& ctx, const ffmpeg::CutRenderSpec& request,
                                          int64_t positionMs) {
  std::shared_ptr<const ffmpeg::Tools> tool = this->tool();
  if (!tool) return Fail(ErrInstallFFmpeg());
  Result<std::string> image = tool->RenderFrame(ctx, request, positionMs);
  // If check invalidates, this call gets ErrInstallFFmpeg and later ones stop at the null test
  // above until Activate stores a new set.
  if (!image) return Fail(check(image.error()));
  return image;
}

}  // namespace zelmar::ffmpegsetup
