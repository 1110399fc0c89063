#include "app/adapters.h"

#include "splitter/splitter.h"

namespace zelmar::app {

Result<json::List<model::Clip>> splitterAdapter::Split(const model::Script& script,
                                                       double targetSeconds) {
  return splitter::Split(script, targetSeconds);
}

Result<std::string> providerTools::CutAndRender(const Context& ctx,
                                                const ffmpeg::CutRenderSpec& request,
                                                const ffmpeg::ProgressCallback& onProgress) const {
  return ff_->CutAndRender(ctx, request, onProgress);
}

Result<std::string> providerTools::RenderFrame(const Context& ctx,
                                               const ffmpeg::CutRenderSpec& request,
                                               int64_t positionMs) const {
  return ff_->RenderFrame(ctx, request, positionMs);
}

store::Renderer::RenderAllResult rendererAdapter::RenderAll(const Context& ctx,
                                                            const json::List<model::Clip>& clips,
                                                            const model::ProjectData& project,
                                                            const ProgressFunc& onProgress,
                                                            const ClipFunc& onClip) {
  renderer::RenderAllResult r = renderer::RenderAll(ctx, ff_, clips, project, onProgress, onClip,
                                                    renderer::RenderJobs(renderJobs_));
  return {std::move(r.Clips), std::move(r.Err)};
}

Result<std::string> rendererAdapter::RenderClip(const Context& ctx, const model::Clip& clip,
                                                const model::ProjectData& project,
                                                const FractionFunc& onProgress) {
  ffmpeg::ProgressCallback progress;
  if (onProgress) progress = [&onProgress](double fraction) { onProgress(fraction); };
  return renderer::RenderClip(ctx, ff_, progress, clip, project);
}

Result<model::MediaInfo> mediaAdapter::Probe(const Context& ctx, const std::string& videoPath) {
  return ff_->Probe(ctx, videoPath);
}

Error mediaAdapter::ExtractAudio(const Context& ctx, const std::string& videoPath,
                                 const std::string& outputPath) {
  return ff_->ExtractAudio(ctx, videoPath, outputPath);
}

Result<model::Script> clientAdapter::Transcribe(const Context& ctx, const std::string& audioPath) {
  return client_->Transcribe(ctx, audioPath);
}

Result<model::Script> clientAdapter::FixScript(const Context& ctx, const model::Script& script,
                                               const std::string& targetLanguage) {
  return client_->FixScript(ctx, script, targetLanguage);
}

Error projectRootAdapter::WithRoot(const std::function<Error(const std::string& root)>& action) {
  return prefs_->WithRoot(action);
}

}  // namespace zelmar::app
