#include "app/store_service.h"

#include "logging/logger.h"

namespace zelmar::app {

Result<model::StateSnapshot> StoreService::GetSnapshot(const Context& ctx) {
  return store_.GetSnapshot(ctx);
}

Result<model::ProjectData> StoreService::GetProject(const Context& ctx) {
  return store_.GetProject(ctx);
}

Result<model::Script> StoreService::GetScript(const Context& ctx) {
  return store_.GetScript(ctx);
}

Result<json::List<model::Clip>> StoreService::GetClips(const Context& ctx) {
  return store_.GetClips(ctx);
}

Result<model::WorkflowState> StoreService::GetWorkflow(const Context& ctx) {
  return store_.GetWorkflow(ctx);
}

Error StoreService::SetProject(const Context& ctx, const model::ProjectData& project) {
  logging::Info("service: SetProject", {{"name", project.Name}, {"outputDir", project.OutputDir}});
  return store_.SetProject(ctx, project);
}

Error StoreService::SetScript(const Context& ctx, const model::Script& script) {
  logging::Info("service: SetScript",
                {{"segments", script.Segments.size()}, {"cleaned", script.Cleaned}});
  return store_.SetScript(ctx, script);
}

Error StoreService::SetClips(const Context& ctx, const json::List<model::Clip>& clips) {
  logging::Info("service: SetClips", {{"count", clips.size()}});
  return store_.SetClips(ctx, clips);
}

Error StoreService::UpdateClipContent(const Context& ctx, int64_t index,
                                      const model::ClipEdit& edit) {
  return store_.UpdateClipContent(ctx, index, edit);
}

Error StoreService::NewProject(const Context& ctx) {
  logging::Info("service: NewProject");
  return store_.NewProject(ctx);
}

Error StoreService::OpenProject(const Context& ctx, const std::string& path) {
  logging::Info("service: OpenProject", {{"path", path}});
  return store_.OpenProject(ctx, path);
}

Error StoreService::LoadProject(const Context& ctx, const std::string& dir) {
  logging::Info("service: LoadProject", {{"dir", dir}});
  return store_.LoadProject(ctx, dir);
}

Error StoreService::SaveAll(const Context& ctx) {
  return store_.SaveAll(ctx);
}

Error StoreService::Reset(const Context& ctx) {
  logging::Info("service: Reset");
  return store_.Reset(ctx);
}

Result<std::string> StoreService::StartPipeline(const Context& ctx) {
  return store_.StartPipeline(ctx);
}

Error StoreService::AdvancePipeline(const Context& ctx, const std::string& runID,
                                    const std::string& jobID) {
  return store_.AdvancePipeline(ctx, runID, jobID);
}

Error StoreService::StartStage(const Context& ctx, const model::Stage& stage) {
  logging::Info("service: StartStage", {{"stage", stage}});
  return store_.StartStage(ctx, stage);
}

Error StoreService::StartRenderClip(const Context& ctx, int64_t clipIndex) {
  logging::Info("service: StartRenderClip", {{"clipIndex", clipIndex}});
  return store_.StartRenderClip(ctx, clipIndex);
}

Error StoreService::CancelJob(const Context& ctx) {
  logging::Info("service: CancelJob");
  return store_.CancelJob(ctx);
}

}  // namespace zelmar::app
