/*
 * Builds the table that maps operation names to methods of the project store. Plain entries bind a
 * method directly, while entries made by logged write one line and then call the same method with
 * the same arguments. The line therefore records what was asked, whether or not the store accepts
 * it. The operations hold the store's pointer and do not own it.
 */
#include "app/store_service.h"

#include <utility>

#include "logging/logger.h"

namespace zelmar::app {
namespace {

using shell::Op;
using store::ProjectStore;

// The store's `method` as an operation that first hands the call's
// arguments (after the context) to `logLine`, which writes the call's line.
template <class R, class... P, class LogLine>
shell::Operation logged(ProjectStore* store, R (ProjectStore::*method)(const Context&, P...),
                        LogLine logLine) {
  // P is deduced from the store method's own signature, so a const reference parameter stays a
  // reference here. The captures are copies, because the operation is called long after logged has
  // returned.
  return Op([store, method, logLine](const Context& ctx, P... args) -> R {
    // This must come before the call below, which may move from arguments taken by value. The line
    // would then show emptied values.
    logLine(std::as_const(args)...);
    return (store->*method)(ctx, std::forward<P>(args)...);
  });
}

}  // namespace

shell::Service StoreService(ProjectStore* s) {
  return {
      "StoreService",
      {
          {"GetSnapshot", Op(s, &ProjectStore::GetSnapshot)},
          {"GetProject", Op(s, &ProjectStore::GetProject)},
          {"GetScript", Op(s, &ProjectStore::GetScript)},
          {"GetClips", Op(s, &ProjectStore::GetClips)},
          {"GetWorkflow", Op(s, &ProjectStore::GetWorkflow)},
          {"SetProject", logged(s, &ProjectStore::SetProject,
                                [](const model::ProjectData& project) {
                                  // Two fields identify the project; the rest of the record stays
                                  // out of the log.
                                  logging::Info(
                                      "service: SetProject",
                                      {{"name", project.Name}, {"outputDir", project.OutputDir}});
                                })},
          {"SetScript", logged(s, &ProjectStore::SetScript,
                               [](const model::Script& script) {
                                 // The number of segments is logged, not their text, so the line
                                 // stays short for a long script.
                                 logging::Info("service: SetScript",
                                               {{"segments", script.Segments.size()},
                                                {"cleaned", script.Cleaned}});
                               })},
          {"SetClips", logged(s, &ProjectStore::SetClips,
                              [](const json::List<model::Clip>& clips) {
                                logging::Info("service: SetClips", {{"count", clips.size()}});
                              })},
          {"UpdateClipContent", Op(s, &ProjectStore::UpdateClipContent)},
          {"RelocateSource", logged(s, &ProjectStore::RelocateSource,
                                    [](const std::string& path) {
                                      logging::Info("service: RelocateSource", {{"path", path}});
                                    })},
          {"NewProject",
           logged(s, &ProjectStore::NewProject, [] { logging::Info("service: NewProject"); })},
          {"OpenProject", logged(s, &ProjectStore::OpenProject,
                                 [](const std::string& path) {
                                   // This path names the project file, such as project.json in a
                                   // folder, whereas LoadProject below takes the folder itself.
                                   logging::Info("service: OpenProject", {{"path", path}});
                                 })},
          {"LoadProject", logged(s, &ProjectStore::LoadProject,
                                 [](const std::string& dir) {
                                   logging::Info("service: LoadProject", {{"dir", dir}});
                                 })},
          {"SaveAll", Op(s, &ProjectStore::SaveAll)},
          {"Reset", logged(s, &ProjectStore::Reset, [] { logging::Info("service: Reset"); })},
          {"StartPipeline", Op(s, &ProjectStore::StartPipeline)},
          {"AdvancePipeline", Op(s, &ProjectStore::AdvancePipeline)},
          {"StartStage", logged(s, &ProjectStore::StartStage,
                                [](const model::Stage& stage) {
                                  // The stage is written as the caller spelled it, before the
                                  // store looks at it: "Rendering" gives stage=Rendering.
                                  logging::Info("service: StartStage", {{"stage", stage}});
                                })},
          {"StartRenderClip",
           logged(s, &ProjectStore::StartRenderClip,
                  [](int64_t clipIndex) {
                    // An index of -1 asks for every clip and is logged as clipIndex=-1.
                    logging::Info("service: StartRenderClip", {{"clipIndex", clipIndex}});
                  })},
          {"CancelJob",
           logged(s, &ProjectStore::CancelJob, [] { logging::Info("service: CancelJob"); })},
      }};
}

}  // namespace zelmar::app
