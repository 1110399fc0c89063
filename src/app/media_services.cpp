#include "app/media_services.h"

#include "base/base64.h"
#include "renderer/renderer.h"

namespace zelmar::app {

Result<model::PreviewFrame> PreviewService::Frame(const Context& ctx, int64_t positionMs,
                                                  const std::string& fallbackText) {
  Result<model::StateSnapshot> snap = store_->GetSnapshot(ctx);
  if (!snap) return Fail(snap.error());
  Result<renderer::PreviewResult> r =
      renderer::RenderPreview(ctx, ff_, snap->Script, positionMs, fallbackText, snap->Project);
  if (!r) return Fail(r.error());
  model::PreviewFrame frame;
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
