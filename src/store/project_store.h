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

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/emitter.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/model.h"
#include "store/collaborators.h"
#include "store/folder_lock.h"
#include "store/internal/identity.h"

namespace zelmar::store {

namespace internal {
class FileSystem;
}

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
};

// Fixed errors, compared with Is.
const Error& ErrJobRunning();  // "store: a job is already running"
const Error& ErrNoProject();   // "store: no project loaded"
const Error& ErrNoJob();       // "store: no job is running"

class ProjectStore;

// What a stage body gets from the job it runs in. Every collaborator call
// and every commit of the body takes `ctx`, so that cancellation reaches the
// work and the commits pass the busy check.
struct jobRunner {
  std::string jobID;
  std::string runID;
  ProjectStore* s = nullptr;
  Context ctx;
  model::Stage stage;
  Time started;

  // A progress event through the throttle: at most one per 100 ms.
  void progress(std::string_view message, int64_t clipIndex, double fraction) const;
  // A progress event that always passes.
  void progressFinal(std::string_view message, int64_t clipIndex, double fraction) const;
};

class ProjectStore {
 public:
  // An absent Emitter becomes one that does nothing; an empty ConfigDir
  // becomes the user configuration folder (empty when unknown). `fs` is the
  // file layer of the project folder, for tests; null for the real one.
  static std::unique_ptr<ProjectStore> New(Deps deps, internal::FileSystem* fs = nullptr);

  ProjectStore(const ProjectStore&) = delete;
  ProjectStore& operator=(const ProjectStore&) = delete;
  // Cancels a running job and waits for its task to end.
  ~ProjectStore();

  // ---- Reads: copies, never sharing a list with the store.

  // ErrNoProject() when none is open.
  [[nodiscard]] Result<model::ProjectData> GetProject(const Context& ctx) const;
  [[nodiscard]] Result<model::Script> GetScript(const Context& ctx) const;
  // The clips as stored, NeedsRender included.
  [[nodiscard]] Result<json::List<model::Clip>> GetClips(const Context& ctx) const;
  // The whole state with NeedsRender computed for every clip, looking at
  // each clip's output file.
  [[nodiscard]] Result<model::StateSnapshot> GetSnapshot(const Context& ctx) const;
  [[nodiscard]] Result<model::WorkflowState> GetWorkflow(const Context& ctx) const;

  // ---- Changes: each one commit.

  Error SetProject(const Context& ctx, const model::ProjectData& project);
  Error SetScript(const Context& ctx, const model::Script& script);
  Error SetClips(const Context& ctx, const json::List<model::Clip>& clips);
  // For the rendering stages: replaces the clip with the same Index.
  Error UpdateClip(const Context& ctx, const model::Clip& clip);
  // The user's edit of one clip's range and cues.
  Error UpdateClipContent(const Context& ctx, int64_t index, const model::ClipEdit& edit);

  // ---- Projects.

  // Creates, saves and opens a blank project in a new folder of the root.
  Error NewProject(const Context& ctx);
  // Opens the project whose project.json `path` names, checking the file.
  Error OpenProject(const Context& ctx, const std::string& path);
  // Loads the project folder `folder`.
  Error LoadProject(const Context& ctx, const std::string& folder);
  // Loads the folder of the last-project pointer; true when one was loaded.
  [[nodiscard]] Result<bool> LoadLast(const Context& ctx);
  // Writes the state to the project folder again; no event, same revision.
  Error SaveAll(const Context& ctx);
  // Forgets the project and clears the pointer; its files stay.
  Error Reset(const Context& ctx);

  // ---- The workflow: at most one job at a time, on its own task. Events
  // of a job: "job:progress" first, then one of "job:done",
  // "job:cancelled" or "job:error", after the "workflow:updated" that
  // records the job's end.

  // Starts an automatic run at the first stage that needs work; returns
  // the run's identity.
  [[nodiscard]] Result<std::string> StartPipeline(const Context& ctx);
  // Acknowledges the presented stage of run `runID`, whose job was `jobID`,
  // and continues the run. Does nothing while the run's job still works.
  Error AdvancePipeline(const Context& ctx, const std::string& runID, const std::string& jobID);
  // A manual job of `stage`; "rendering" renders every clip.
  Error StartStage(const Context& ctx, const model::Stage& stage);
  // A manual job rendering the clip whose Index is `index`; a negative
  // index renders every clip.
  Error StartRenderClip(const Context& ctx, int64_t index);
  // Cancels the running job, or ends a presenting run.
  Error CancelJob(const Context& ctx);

  // ---- Package-internal: the workflow engine and the stages change the
  // state through these.

  using Mutation = std::function<Error(model::StateSnapshot& working)>;
  // The commit path. `events` are widened as the state changed and are
  // followed by "workflow:updated".
  Error commit(const Context& ctx, std::initializer_list<std::string_view> events,
               const Mutation& mutation);
  // SetClips with the clips as the store holds them when the commit runs,
  // which may be newer than a copy read before.
  Error recommitClips(const Context& ctx);
  // A commit of a workflow change on behalf of the running job.
  Error workflowCommit(const std::function<void(model::WorkflowState&)>& change);
  // 24 lowercase hexadecimal characters from 12 random bytes.
  static std::string newID();
  // A token that carries this store as job owner: changes made with it pass
  // the busy check.
  Context withJobOwner(const Context& parent) const;
  // What the identities and the snapshot rule did to files so far, for
  // measurements.
  struct FileWork {
    uint64_t hashes = 0;
    uint64_t examinations = 0;
  };
  FileWork fileWork() const;
  // Replaces the clock of the progress throttle, for tests.
  void setClock(std::function<Time()> now);

 private:
  friend struct jobRunner;
  using Body = std::function<Error(const jobRunner&)>;
  // Runs under mu_ once a commit has swapped its state in.
  using SwapHook = std::function<void()>;

  ProjectStore(Deps deps, internal::FileSystem* fs);

  // The commit path for a caller that holds txMu_.
  Error commitTxLocked(const Context& ctx, std::initializer_list<std::string_view> events,
                       const Mutation& mutation, const SwapHook& onSwap);

  struct launchRequest {
    model::Stage stage;
    int64_t clipIndex = -1;
    bool automatic = false;
    std::string runID;
    std::optional<std::string> acknowledged;  // the presented job, for AdvancePipeline
  };
  Error launch(const launchRequest& req);
  void runJob(model::WorkflowState launched, Body body, Context jobCtx, CancelFunc cancel);
  // Records a job's start or end that could not be committed: (idle, error)
  // with the next revision, published but not persisted. Caller holds txMu_.
  void recordUnpersistedFailureTxLocked(const Error& err);
  // The progress gate. `fromJob` events are dropped once their job has
  // ended, so that nothing follows a job's terminal event.
  void sendProgress(model::JobProgress p, bool forced, bool fromJob);

  Error extractionBody(const jobRunner& r);
  Error splittingBody(const jobRunner& r);
  Error renderAllBody(const jobRunner& r);
  Error renderClipBody(const jobRunner& r, int64_t index);

  bool ownsJob(const Context& ctx) const;
  // The busy rule: a job runs or a run presents. Caller holds mu_.
  bool busyLocked() const;
  model::StateSnapshot snapshotLocked() const;
  void replaceLocked(const model::StateSnapshot& s);
  void publish(const std::vector<std::string_view>& events, const model::StateSnapshot& s);
  // The clips with NeedsRender by the fingerprint rule (no look at the disk).
  json::List<model::Clip> withFingerprints(const model::StateSnapshot& s);
  Error loadFolder(const Context& ctx, const std::string& folder, bool manifest);

  // Other processes may commit to the same project folder. Every read and
  // write of the project files holds the folder's commit lock, and before
  // a change the store looks whether the folder still holds what it last
  // read or wrote there; when it does not, the store takes the folder's
  // state as its own (keeping its running job) and the change is made on
  // that. Caller holds txMu_.

  // The commit lock of `folder`; not held when the folder cannot hold one
  // (it cannot be created, or is read-only), where the write that follows
  // fails by itself. `create` false leaves a missing folder uncreated.
  FolderLock lockFolderTxLocked(const std::string& folder, bool create);
  // True when the state was replaced with the folder's.
  Result<bool> syncFolderTxLocked(const std::string& folder);
  // What the folder holds now: `folder` at workflow revision `revision`.
  void noteFolderTxLocked(const std::string& folder, uint64_t revision);

  // Lock order: txMu_, then the folder's commit lock (FolderLock), then
  // mu_, then internal::DigestCacheMutex(); a projects-folder preference
  // lock may be taken inside txMu_. tasksMu_ is
  // taken with none of the others held.
  mutable std::mutex txMu_;  // serialises changes, loads, creations, resets, saves
  mutable std::mutex mu_;    // guards the state and job fields below

  model::WorkflowState workflow_;  // guarded by mu_
  model::ProjectData project_;     // guarded by mu_
  bool hasProject_ = false;        // guarded by mu_
  model::Script script_;           // guarded by mu_
  json::List<model::Clip> clips_;  // guarded by mu_

  // The running job (the workflow engine sets them).
  bool active_ = false;  // guarded by mu_
  model::Stage stage_;   // guarded by mu_
  CancelFunc cancel_;    // guarded by mu_; empty without a job
  // CancelJob found the job running; its token is cancelled just after the
  // locks are released, so the end record also looks here.
  bool cancelRequested_ = false;  // guarded by mu_
  Time lastProgress_;             // guarded by mu_; zero when none has passed
  std::function<Time()> now_;     // guarded by mu_; replaced only by tests

  // The tasks of jobs, joined once they have finished or at destruction.
  struct jobTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::vector<jobTask> tasks_;  // guarded by tasksMu_

  mutable internal::FileCache fileCache_;  // guarded by internal::DigestCacheMutex()

  // The folder this store last read or wrote, and the revision its
  // workflow.json had then; a different revision there is another
  // process's commit.
  std::string folder_;           // guarded by txMu_
  uint64_t folderRevision_ = 0;  // guarded by txMu_

  const Deps deps_;
  const std::string configDir_;
  internal::FileSystem& fs_;
};

}  // namespace zelmar::store
