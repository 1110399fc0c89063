/*
 * Passes the project store's calls on to the components that do the work, on the caller's context,
 * and hands back their results. Most methods are one forwarding call. The methods that report
 * FFmpeg progress first turn the store's callback into the toolchain's type, and Transcribe alone
 * adds a policy of its own: it repeats the request while the service says it is busy.
 */
#include "app/adapters.h"

#include "splitter/splitter.h"

namespace zelmar::app {

Result<json::List<model::Clip>> SplitterAdapter::Split(const model::Script& script,
                                                       double targetSeconds) {
  return splitter::Split(script, targetSeconds);
}

store::Renderer::RenderAllResult RendererAdapter::RenderAll(
    const Context& ctx, const json::List<model::Clip>& clips, const model::ProjectData& project,
    const ProgressFunc& onProgress, const ClipFunc& onClip,
    const std::vector<model::CanvasChoice>& choices, const ClaimFunc& claim) {
  // The job count is worked out anew at each call from the number given at construction.
  return renderer::RenderAll(ctx, *ff_, clips, project, onProgress, onClip,
                             renderer::RenderJobs(renderJobs_), choices, claim);
}

Result<std::string> RendererAdapter::RenderClip(const Context& ctx, const model::Clip& clip,
                                                const model::ProjectData& project,
                                                const FractionFunc& onProgress) {
  ffmpeg::ProgressCallback progress;
  // The lambda refers to the caller's onProgress, so it is valid only during this call. An empty
  // onProgress leaves progress empty instead of wrapping something that cannot be called.
  if (onProgress) progress = [&onProgress](double fraction) { onProgress(fraction); };
  return renderer::RenderClip(ctx, *ff_, progress, clip, project);
}

Result<std::string> RendererAdapter::RenderCanvas(const Context& ctx, const model::Clip& clip,
                                                  const model::ProjectData& project,
                                                  const model::ExtraCanvas& canvas,
                                                  const FractionFunc& onProgress) {
  ffmpeg::ProgressCallback progress;
  if (onProgress) progress = [&onProgress](double fraction) { onProgress(fraction); };
  return renderer::RenderCanvasClip(ctx, *ff_, progress, clip, project, canvas);
}

Result<model::MediaInfo> MediaAdapter::Probe(const Context& ctx, const std::string& videoPath) {
  return ff_->Probe(ctx, videoPath);
}

Error MediaAdapter::ExtractAudio(const Context& ctx, const std::string& videoPath,
                                 const std::string& outputPath, int64_t durationMs,
                                 const FractionFunc& onProgress) {
  ffmpeg::ProgressCallback progress;
  if (onProgress) progress = [&onProgress](double fraction) { onProgress(fraction); };
  return ff_->ExtractAudio(ctx, videoPath, outputPath, durationMs, progress);
}

Result<model::Script> ClientAdapter::Transcribe(
    const Context& ctx, const std::string& audioPath,
    const store::Transcriber::FractionFunc& onProgress) {
  // Sums the announced waits only; time spent inside the requests does not count towards the
  // limit.
  std::chrono::seconds waited{0};
  while (true) {
    Result<model::Script> heard = client_->Transcribe(ctx, audioPath, onProgress);
    const wire::APIError* refusal = heard ? nullptr : As<wire::APIError>(heard.error());
    // Only a 503 with a positive RetryAfter is tried again. A zero would otherwise repeat at once
    // and never add to waited, so the limit could not end the loop.
    if (!refusal || refusal->Status != 503 || refusal->RetryAfter <= 0) return heard;
    std::chrono::seconds wait{refusal->RetryAfter};
    // Checked before waiting, so the sum never passes the limit. With a limit of 5 and RetryAfter
    // 2, it waits at 0 and 2, then returns the third refusal because 4 + 2 > 5.
    if (waited + wait > busy_.Limit) return heard;
    if (busy_.OnWait) busy_.OnWait(refusal->RetryAfter);
    // When the context ends during the wait, the caller gets the context's error, not the 503.
    if (ctx.WaitFor(wait)) return Fail(ctx.Err());
    waited += wait;
  }
}

Result<model::Script> ClientAdapter::FixScript(const Context& ctx, const model::Script& script,
                                               const std::string& targetLanguage) {
  return client_->FixScript(ctx, script, targetLanguage);
}

Error ProjectRootAdapter::WithRoot(const std::function<Error(const std::string& root)>& action) {
  return prefs_->WithRoot(action);
}

}  // namespace zelmar::app
