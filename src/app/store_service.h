// StoreService: the interface's operations on the project store. Each
// forwards to the store operation of the same name; the changes the user
// makes and the job controls first log one line.
//
// Threads: any operation may be called from any thread, as the store allows.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "model/model.h"
#include "store/project_store.h"

namespace zelmar::app {

class StoreService {
 public:
  // `store` outlives the service.
  explicit StoreService(store::ProjectStore& store) : store_(store) {}

  [[nodiscard]] Result<model::StateSnapshot> GetSnapshot(const Context& ctx);
  [[nodiscard]] Result<model::ProjectData> GetProject(const Context& ctx);
  [[nodiscard]] Result<model::Script> GetScript(const Context& ctx);
  [[nodiscard]] Result<json::List<model::Clip>> GetClips(const Context& ctx);
  [[nodiscard]] Result<model::WorkflowState> GetWorkflow(const Context& ctx);

  Error SetProject(const Context& ctx, const model::ProjectData& project);
  Error SetScript(const Context& ctx, const model::Script& script);
  Error SetClips(const Context& ctx, const json::List<model::Clip>& clips);
  Error UpdateClipContent(const Context& ctx, int64_t index, const model::ClipEdit& edit);

  Error NewProject(const Context& ctx);
  Error OpenProject(const Context& ctx, const std::string& path);
  Error LoadProject(const Context& ctx, const std::string& dir);
  Error SaveAll(const Context& ctx);
  Error Reset(const Context& ctx);

  // The run's identity.
  [[nodiscard]] Result<std::string> StartPipeline(const Context& ctx);
  Error AdvancePipeline(const Context& ctx, const std::string& runID, const std::string& jobID);
  Error StartStage(const Context& ctx, const model::Stage& stage);
  // A negative index renders every clip, as StartStage("rendering") does.
  Error StartRenderClip(const Context& ctx, int64_t clipIndex);
  Error CancelJob(const Context& ctx);

 private:
  store::ProjectStore& store_;
};

}  // namespace zelmar::app
