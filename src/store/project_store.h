// The one authoritative copy of the open project: settings, script, clips
// and workflow state, kept in memory and in the project folder.
//
// Every change goes through one commit: it is made on a private copy,
// raises the revision by one, is written to the folder all or nothing, is
// swapped in and is then published as revisioned events. A failed change
// leaves memory, files and revision as they were and publishes nothing.
//
// Threads: every public operation may be called from any thread. Changes,
// loads, creations, resets and saves run one at a time (the transaction
// lock); readers run beside them and see either the whole state before a
// change or the whole state after it. Events of one change are sent in
// order, on the thread that made the change, before the next change starts.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/emitter.h"
#include "base/error.h"
#include "base/json.h"
#include "model/model.h"
#include "store/collaborators.h"

namespace zelmar::store {

// The payload of "job:error".
struct JobError {
  std::string JobID;
  std::string RunID;
  model::Stage Stage;
  std::string Message;

  bool operator==(const JobError&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("jobID", &JobError::JobID), json::F("runID", &JobError::RunID),
                      json::F("stage", &JobError::Stage), json::F("message", &JobError::Message)};
  }
};

// What a render launched here does while another process renders clips of
// the same project folder: wait for each clip it needs (a command line
// among others), or refuse to start (an application whose user would see a
// job that waits without a word).
enum class OtherRenders { kWait, kRefuse };

// The collaborators, fixed at construction; any may be absent.
struct Deps {
  std::shared_ptr<zelmar::Emitter> Emitter;
  std::shared_ptr<store::ProjectRoot> ProjectRoot;
  std::shared_ptr<store::Prober> Prober;
  std::shared_ptr<AudioExtractor> Audio;
  std::shared_ptr<store::Transcriber> Transcriber;
  std::shared_ptr<ScriptCleaner> Cleaner;
  std::shared_ptr<store::Splitter> Splitter;
  std::shared_ptr<store::Renderer> Renderer;
  // The configuration folder holding zelmar/last_project; empty for the
  // user configuration folder.
  std::string ConfigDir;
  store::OtherRenders OtherRenders = store::OtherRenders::kWait;
};

// Fixed errors, compared with Is.
const Error& ErrJobRunning();  // "store: a job is already running"
const Error& ErrNoProject();   // "store: no project loaded"
const Error& ErrNoJob();       // "store: no job is running"
// "store: another process is rendering this project"
const Error& ErrRenderingElsewhere();
// "store: results are already current; use the screen's recalculation
// actions": StartPipeline with no stage to run.
const Error& ErrResultsCurrent();

class ProjectStore {
 public:
  // An absent Emitter becomes one that does nothing; an empty ConfigDir
  // becomes the user configuration folder (empty when unknown).
  static std::unique_ptr<ProjectStore> New(Deps deps);

  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;
  // Cancels a running job and waits for its task to end.
  virtual ~ProjectStore() = default;

  // ---- Reads: copies, never sharing a list with the store.

  // ErrNoProject() when none is open.
  virtual Result<model::ProjectData> GetProject(const Context& ctx) const = 0;
  virtual Result<model::Script> GetScript(const Context& ctx) const = 0;
  // The clips as stored, NeedsRender included.
  virtual Result<json::List<model::Clip>> GetClips(const Context& ctx) const = 0;
  // The whole state with NeedsRender computed for every clip, looking at
  // each clip's output file.
  virtual Result<model::StateSnapshot> GetSnapshot(const Context& ctx) const = 0;
  virtual Result<model::WorkflowState> GetWorkflow(const Context& ctx) const = 0;

  // ---- Changes: each one commit.

  virtual Error SetProject(const Context& ctx, const model::ProjectData& project) = 0;
  virtual Error SetScript(const Context& ctx, const model::Script& script) = 0;
  virtual Error SetClips(const Context& ctx, const json::List<model::Clip>& clips) = 0;
  // For the rendering stages: replaces the clip with the same Index.
  virtual Error UpdateClip(const Context& ctx, const model::Clip& clip) = 0;
  // The user's edit of one clip's range and cues.
  virtual Error UpdateClipContent(const Context& ctx, int64_t index,
                                  const model::ClipEdit& edit) = 0;
  // Points the project at its source video in another place (or where it
  // was, once it is back): the file must be the very video the script and
  // clips were made from ("store: the file is not the project's source
  // video" otherwise); they stay.
  virtual Error RelocateSource(const Context& ctx, const std::string& videoPath) = 0;

  // ---- Projects.

  // Creates, saves and opens a blank project in a new folder of the root.
  virtual Error NewProject(const Context& ctx) = 0;
  // Opens the project whose project.json `path` names, checking the file.
  virtual Error OpenProject(const Context& ctx, const std::string& path) = 0;
  // Loads the project folder `folder`.
  virtual Error LoadProject(const Context& ctx, const std::string& folder) = 0;
  // Loads the folder of the last-project pointer; true when one was loaded.
  virtual Result<bool> LoadLast(const Context& ctx) = 0;
  // Writes the state to the project folder again; no event, same revision.
  virtual Error SaveAll(const Context& ctx) = 0;
  // Forgets the project and clears the pointer; its files stay.
  virtual Error Reset(const Context& ctx) = 0;

  // ---- The workflow: at most one job at a time, on its own task. Events
  // of a job: "job:progress" first, then one of "job:done",
  // "job:cancelled" or "job:error", after the "workflow:updated" that
  // records the job's end.

  // Starts an automatic run at the first stage that needs work; returns
  // the run's identity.
  virtual Result<std::string> StartPipeline(const Context& ctx) = 0;
  // Acknowledges the presented stage of run `runID`, whose job was `jobID`,
  // and continues the run. Does nothing while the run's job still works.
  virtual Error AdvancePipeline(const Context& ctx, const std::string& runID,
                                const std::string& jobID) = 0;
  // A manual job of `stage`; "rendering" renders every clip.
  virtual Error StartStage(const Context& ctx, const model::Stage& stage) = 0;
  // A manual job rendering the clip whose Index is `index`; a negative
  // index renders every clip.
  virtual Error StartRenderClip(const Context& ctx, int64_t index) = 0;
  // Cancels the running job, or ends a presenting run.
  virtual Error CancelJob(const Context& ctx) = 0;

 protected:
  ProjectStore() = default;
};

}  // namespace zelmar::store
