/*
 * Answers the interface's requests for frames and media facts by calling the toolchain provider
 * and reshaping what comes back. Both preview calls read the script and the project from one store
 * snapshot and meet in frameOf, which renders a JPEG and wraps it as a data URL. The raw grab
 * gives bare Base64, while probing and poster positions pass straight through.
 */
#include "app/media_services.h"

#include "base/base64.h"
#include "renderer/renderer.h"

namespace zelmar::app {

Result<model::PreviewFrame> PreviewService::Frame(const Context& ctx, int64_t positionMs,
                                                  const std::string& fallbackText) {
  Result<model::StateSnapshot> snap = store_->GetSnapshot(ctx);
  if (!snap) return Fail(snap.error());
  return frameOf(ctx, snap->Script, positionMs, fallbackText, snap->Project);
}

Result<model::PreviewFrame> PreviewService::CanvasFrame(const Context& ctx, int64_t positionMs,
                                                        const std::string& fallbackText,
                                                        const model::Aspect& aspect) {
  Result<model::StateSnapshot> snap = store_->GetSnapshot(ctx);
  if (!snap) return Fail(snap.error());
  // The main canvas is compared first, so it wins over an extra canvas of the same aspect.
  if (aspect == snap->Project.Aspect) {
    return frameOf(ctx, snap->Script, positionMs, fallbackText, snap->Project);
  }
  // The first match wins. The project made for that canvas is a temporary, which lives until
  // frameOf has returned.
  for (const model::ExtraCanvas& c : snap->Project.ExtraAspects) {
    if (model::AspectOf(c) == aspect) {
      return frameOf(ctx, snap->Script, positionMs, fallbackText,
                     model::ProjectOnCanvas(snap->Project, c));
    }
  }
  // Nothing has been rendered at this point. An aspect of 9 by 16 ends the message with "no 9:16
  // canvas".
  return Fail(Errorf("preview: the project has no %d:%d canvas", aspect.Width, aspect.Height));
}

Result<model::PreviewFrame> PreviewService::frameOf(const Context& ctx, const model::Script& script,
                                                    int64_t positionMs,
                                                    const std::string& fallbackText,
                                                    const model::ProjectData& project) {
  Result<renderer::PreviewResult> r =
      renderer::RenderPreview(ctx, *ff_, script, positionMs, fallbackText, project);
  if (!r) return Fail(r.error());
  model::PreviewFrame frame;
  // Base64 turns 3 bytes into 4 characters, so a 300 kB JPEG becomes about 400 kB of text.
  frame.DataURL = "data:image/jpeg;base64," + Base64Encode(r->JPEG);
  frame.Geometry = std::move(r->Geometry);
  return frame;
}

Result<model::MediaInfo> FFMPEGService::Probe(const Context& ctx, const std::string& path) {
  return ff_->Probe(ctx, path);
}

Result<std::string> FFMPEGService::GrabFrame(const Context& ctx, const std::string& path,
                                             int64_t positionMs) {
  Result<std::string> jpeg = ff_->GrabFrame(ctx, path, positionMs);
  if (!jpeg) return Fail(jpeg.error());
  return Base64Encode(*jpeg);
}

Result<int64_t> FFMPEGService::PosterPosition(const Context& ctx, const std::string& path) {
  return ff_->PosterPosition(ctx, path);
}

}  // namespace zelmar::app
