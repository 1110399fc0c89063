// The project store's implementation: the state, the commit path, the
// workflow engine and the stage bodies. Only the store's own files, its
// tests and its benchmarks see it; everyone else holds a ProjectStore.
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
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/model.h"
#include "store/folder_lock.h"
#include "store/internal/identity.h"
#include "store/internal/persistence.h"
#include "store/project_store.h"

namespace zelmar::store::internal {

class FileSystem;
class ProjectStoreImpl;

// How a load takes the folder's project.json: as stored (a missing file is
// a folder without a project), or with the stricter checks of a file the
// user picked by hand, which must be there.
enum class ManifestRule { kAsStored, kStrict };

// What taking a folder's commit lock does when the folder is not there: a
// commit creates it, a load leaves it missing.
enum class MissingFolder { kCreate, kLeave };

// What a stage body gets from the job it runs in. Every collaborator call
// and every commit of the body takes `ctx`, so that cancellation reaches the
// work and the commits pass the busy check. The body reads and changes the
// workflow only through these, never under the store's locks itself.
struct JobRunner {
  std::string jobID;
  std::string runID;
  ProjectStoreImpl* s = nullptr;
  Context ctx;
  model::Stage stage;
  Time started;

  // A progress event through the throttle: at most one per 100 ms.
  void progress(std::string_view message, int64_t clipIndex, double fraction) const;
  // A progress event that always passes.
  void progressFinal(std::string_view message, int64_t clipIndex, double fraction) const;
  // A throttled event reported once the throttle would let it pass (a wait
  // of at most 100 ms, or until the token ends): for a step that follows a
  // step reporting as it goes, and that would otherwise be lost behind its
  // last report while nothing else follows for a long time.
  void progressWhenOpen(std::string_view message, int64_t clipIndex, double fraction) const;
  // The workflow as it is now.
  model::WorkflowState workflow() const;
  // A commit of a workflow change on behalf of this job.
  Error commitWorkflow(const std::function<void(model::WorkflowState&)>& change) const;
};

class ProjectStoreImpl final : public ProjectStore {
 public:
  // As ProjectStore::New; `fs` is the file layer of the project folder, for
  // tests; null for the real one.
  static std::unique_ptr<ProjectStoreImpl> New(Deps deps, FileSystem* fs = nullptr);
  ~ProjectStoreImpl() override;

  // ---- Reads

  Result<model::ProjectData> GetProject(const Context& ctx) const override;
  Result<model::Script> GetScript(const Context& ctx) const override;
  Result<json::List<model::Clip>> GetClips(const Context& ctx) const override;
  Result<model::StateSnapshot> GetSnapshot(const Context& ctx) const override;
  Result<model::WorkflowState> GetWorkflow(const Context& ctx) const override;

  // ---- Changes

  Error SetProject(const Context& ctx, const model::ProjectData& project) override;
  Error SetScript(const Context& ctx, const model::Script& script) override;
  Error SetClips(const Context& ctx, const json::List<model::Clip>& clips) override;
  Error UpdateClip(const Context& ctx, const model::Clip& clip) override;
  Error UpdateClipContent(const Context& ctx, int64_t index, const model::ClipEdit& edit) override;
  Error RelocateSource(const Context& ctx, const std::string& videoPath) override;

  // ---- Projects

  Error NewProject(const Context& ctx) override;
  Error OpenProject(const Context& ctx, const std::string& path) override;
  Error LoadProject(const Context& ctx, const std::string& folder) override;
  Result<bool> LoadLast(const Context& ctx) override;
  Error SaveAll(const Context& ctx) override;
  Error Reset(const Context& ctx) override;

  // ---- The workflow

  Result<std::string> StartPipeline(const Context& ctx) override;
  Error AdvancePipeline(const Context& ctx, const std::string& runID,
                        const std::string& jobID) override;
  Error StartStage(const Context& ctx, const model::Stage& stage) override;
  Error StartRenderClip(const Context& ctx, int64_t index) override;
  Error CancelJob(const Context& ctx) override;

  // ---- The engine: the workflow engine, the stage bodies and the tests
  // change the state through these.

  using Mutation = std::function<Error(model::StateSnapshot& working)>;
  // Whether a commit from outside the job is a user's edit that an automatic
  // run waiting for review takes in (the project asks for review): clip
  // edits at either stop, script edits only while the script is presented
  // (at the split stop the clips are already made from it).
  enum class ReviewEdit { kNo, kClips, kScript };
  // The commit path. `events` are widened as the state changed and are
  // followed by "workflow:updated".
  Error commit(const Context& ctx, std::initializer_list<std::string_view> events,
               const Mutation& mutation, ReviewEdit review = ReviewEdit::kNo);
  // commit with a review edit.
  Error commitReviewEdit(const Context& ctx, std::initializer_list<std::string_view> events,
                         const Mutation& mutation, ReviewEdit review = ReviewEdit::kClips);
  // SetClips with the clips as the store holds them when the commit runs,
  // which may be newer than a copy read before.
  Error recommitClips(const Context& ctx);
  // A change of one clip and the workflow: the clip (found by its Index)
  // and the workflow are copies to change, the rest is the state before the
  // change, read only. Only the clip is copied, not the script nor the
  // other clips.
  struct ClipWork {
    const model::StateSnapshot& before;
    model::Clip& clip;
    model::WorkflowState& workflow;
  };
  using ClipChange = std::function<Error(const ClipWork& w)>;
  // The commit path of a change of one clip; "store: clip not found" when
  // no clip has the index.
  Error commitClip(const Context& ctx, int64_t index, const ClipChange& change,
                   ReviewEdit review = ReviewEdit::kNo);
  // A change of the clips and the workflow: both are copies to change, the
  // rest is the state before the change, read only (the script is not
  // copied).
  struct ClipsWork {
    const model::StateSnapshot& before;
    json::List<model::Clip>& clips;
    model::WorkflowState& workflow;
  };
  using ClipsChange = std::function<Error(const ClipsWork& w)>;
  // The commit path of a change of the clips; publishes "clips:updated".
  Error commitClips(const Context& ctx, const ClipsChange& change);
  // A change of the workflow alone.
  using WorkflowChange = std::function<void(model::WorkflowState&)>;
  // A commit of a workflow change on behalf of the running job.
  Error workflowCommit(const WorkflowChange& change);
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
    uint64_t renderKeys = 0;  // render identities computed by snapshots and clips events
  };
  FileWork fileWork() const;
  // Replaces the clock of the progress throttle, for tests.
  void setClock(std::function<Time()> now);

 private:
  friend struct JobRunner;
  using Body = std::function<Error(const JobRunner&)>;
  // Runs under mu_ once a commit has swapped its state in.
  using SwapHook = std::function<void()>;

  ProjectStoreImpl(Deps deps, FileSystem* fs);

  // The commit path for a caller that holds txMu_.
  Error commitTxLocked(const Context& ctx, std::initializer_list<std::string_view> events,
                       const Mutation& mutation, const SwapHook& onSwap,
                       ReviewEdit review = ReviewEdit::kNo);
  // The commit path of a change of the workflow alone (on behalf of the
  // job), for a caller that holds txMu_: only the workflow is copied.
  Error commitWorkflowTxLocked(const Context& ctx, const WorkflowChange& change,
                               const SwapHook& onSwap);
  // What a change may touch: exactly one of the four is given.
  struct Scope {
    const Mutation* mutation = nullptr;        // anything
    const WorkflowChange* workflow = nullptr;  // the workflow alone
    const ClipsChange* clips = nullptr;        // the clips and the workflow
    const ClipChange* clip = nullptr;          // the clip with Index clipIndex and the workflow
    int64_t clipIndex = 0;
  };
  Error changeTxLocked(const Context& ctx, std::initializer_list<std::string_view> events,
                       const Scope& scope, const SwapHook& onSwap, ReviewEdit review);

  struct LaunchRequest {
    model::Stage stage;
    int64_t clipIndex = -1;
    bool automatic = false;
    std::string runID;
    std::optional<std::string> acknowledged;  // the presented job, for AdvancePipeline
  };
  Error launch(const LaunchRequest& req);
  void runJob(model::WorkflowState launched, Body body, Context jobCtx, CancelFunc cancel);
  // Records a job's start or end that could not be committed: (idle, error)
  // with the next revision, published but not persisted. Caller holds txMu_.
  void recordUnpersistedFailureTxLocked(const Error& err);
  // The progress gate. `fromJob` events are dropped once their job has
  // ended, so that nothing follows a job's terminal event.
  void sendProgress(model::JobProgress p, bool forced, bool fromJob);
  // How long until a throttled event would pass the gate; zero when it would now.
  std::chrono::nanoseconds progressGateClosedFor() const;

  // Where the words of the cues a change stores come from: the caller (the
  // stages, whose cues come from the transcription), or the store (a user's
  // edit: a cue keeps its stored words while its text stays the same).
  enum class WordsFrom { kCaller, kStore };
  Error storeScript(const Context& ctx, const model::Script& script, WordsFrom words);
  Error storeClips(const Context& ctx, const json::List<model::Clip>& clips, WordsFrom words);

  Error extractionBody(const JobRunner& r);
  Error splittingBody(const JobRunner& r);
  Error renderAllBody(const JobRunner& r);
  Error renderClipBody(const JobRunner& r, int64_t index);
  Error renderCanvasesBody(const JobRunner& r, const model::ProjectData& project, model::Clip clip);
  // Commits what a render reported of its clip onto the clip as stored when
  // the commit runs (other processes' commits taken in): its status and
  // error, and for each canvas it rendered the file, a version one above
  // the stored one and the fingerprint of what was rendered. The range and
  // cues stay as stored.
  Error recordRender(const Context& ctx, const model::Clip& reported);
  // The whole-rendering body's claim of one clip: waits for the clip's lock,
  // takes in what other processes committed, and gives the clip as stored
  // now, or none when it needs no render any more (current, and rendered by
  // another since `listed` was read, or current in an automatic run).
  Result<Renderer::Claim> claimClip(const JobRunner& r, const model::Clip& listed, bool automatic);
  // The lock of clip `index` of `folder`, held while it renders; an empty
  // lock when the folder cannot hold one. Fails only when `ctx` ends first.
  Result<FolderLock> lockClip(const Context& ctx, const std::string& folder, int64_t index);
  // Takes in what other processes committed to the project folder, without
  // a change of this store's own; the next commit publishes it.
  Error takeInFolder();
  // A rendering job's end: clips it left "rendering" (a report it could not
  // commit) become "failed" with `outcome`'s text, committed, or only in
  // memory and the events when the folder cannot be written. Caller holds
  // txMu_.
  void settleRenderingTxLocked(const Context& ctx, const Error& outcome);
  // ErrRenderingElsewhere() when another process holds a lock of one of the
  // clips. Caller holds txMu_ and mu_.
  Error renderingElsewhereLocked() const;
  // The canvases of `c` whose file is missing or out of date.
  model::CanvasChoice staleCanvases(const model::Clip& c, const model::ProjectData& project,
                                    const std::string& source);

  bool ownsJob(const Context& ctx) const;
  // The busy rule: a job runs or a run presents. Caller holds mu_.
  bool busyLocked() const;
  model::StateSnapshot snapshotLocked() const;
  void replaceLocked(const model::StateSnapshot& s);
  // Caller holds txMu_. `clipItems`, when given, are the encodings of the
  // clips of `s`.
  void publish(const std::vector<std::string_view>& events, const model::StateSnapshot& s,
               const std::vector<std::string>* clipItems = nullptr);
  // NeedsRender of each of the clips of `s` by the fingerprint rule (no look
  // at the disk), of each clip's main canvas alone, and of each of their
  // extra canvases, clip after clip.
  struct RenderFlags {
    std::vector<bool> clips;
    std::vector<bool> mains;
    std::vector<bool> canvases;
  };
  RenderFlags fingerprintRule(const model::StateSnapshot& s);
  // The payload of "clips:updated" for `s`: its clips with NeedsRender by the
  // fingerprint rule, put together from `clipItems` (the encodings of the
  // clips, when given). Valid until the next call. Caller holds txMu_.
  const json::RawJSON& clipsEventTxLocked(const model::StateSnapshot& s,
                                          const std::vector<std::string>* clipItems);
  // Loads `folder` in named steps: settle it, read its files, adopt the
  // source's identity, repair the clips, swap the state in, point at it.
  Error loadFolder(const Context& ctx, const std::string& folder, ManifestRule manifest);

  // Other processes may commit to the same project folder. Every read and
  // write of the project files holds the folder's commit lock, and before
  // a change the store looks whether the folder still holds what it last
  // read or wrote there; when it does not, the store takes the folder's
  // state as its own (keeping its running job) and the change is made on
  // that. Caller holds txMu_.

  // The commit lock of `folder`; not held when the folder cannot hold one
  // (it cannot be created, or is read-only), where the write that follows
  // fails by itself.
  FolderLock lockFolderTxLocked(const std::string& folder, MissingFolder missing);
  // True when the state was replaced with the folder's.
  Result<bool> syncFolderTxLocked(const std::string& folder);
  // Removes the temporary render folders of `folder` (rendered/.render-*,
  // on every canvas) that no live process holds: a process that renders a
  // clip holds its lock, and one that was killed left its folder behind.
  void removeAbandonedRenders(const std::string& folder);
  // What the folder holds now: `folder` at workflow revision `revision`.
  void noteFolderTxLocked(const std::string& folder, uint64_t revision);

  // Lock order: txMu_, then the folder's commit lock (FolderLock), then
  // mu_, then DigestCacheMutex(); a projects-folder preference lock may be
  // taken inside txMu_. tasksMu_ is taken with none of the others held.
  mutable std::mutex txMu_;  // serialises changes, loads, creations, resets, saves
  mutable std::mutex mu_;    // guards the state and job fields below

  // The state, guarded by mu_ and written only with txMu_ held as well, so
  // that a holder of txMu_ reads it without mu_: a commit takes it as the
  // state before its change instead of copying it. The workflow is kept as
  // set; snapshots normalise it.
  model::StateSnapshot state_;
  model::WorkflowState& workflow_ = state_.Workflow;
  model::ProjectData& project_ = state_.Project;
  bool& hasProject_ = state_.HasProject;
  model::Script& script_ = state_.Script;
  json::List<model::Clip>& clips_ = state_.Clips;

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
  struct JobTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::vector<JobTask> tasks_;  // guarded by tasksMu_

  mutable FileCache fileCache_;        // guarded by DigestCacheMutex()
  mutable RenderKeyCache renderKeys_;  // guarded by mu_
  // One per extra canvas, in the project's order.
  mutable std::vector<RenderKeyCache> canvasKeys_;  // guarded by mu_

  // The folder this store last read or wrote, and the revision its
  // workflow.json had then; a different revision there is another
  // process's commit.
  WrittenFiles written_;         // guarded by txMu_
  json::RawJSON clipsEvent_;     // guarded by txMu_; the last clips event, its memory reused
  std::string folder_;           // guarded by txMu_
  uint64_t folderRevision_ = 0;  // guarded by txMu_
  // Another process's commits were taken in outside a commit (takeInFolder)
  // and not yet published.
  bool tookInUnpublished_ = false;  // guarded by txMu_

  const Deps deps_;
  const std::string configDir_;
  FileSystem& fs_;
};

}  // namespace zelmar::store::internal
