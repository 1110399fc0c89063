// The workflow engine: launching, running, ending and cancelling jobs, the
// automatic run with its presenting pauses, and the progress throttle.
#include <algorithm>
#include <chrono>

#include "logging/logger.h"
#include "store/internal/project_store_impl.h"

namespace zelmar::store {

using internal::JobRunner;
using internal::ProjectStoreImpl;
namespace {

using model::StateSnapshot;
using model::WorkflowState;

// Runs each stage as a job on a thread of its own and keeps the workflow record in step with it.
// launch checks a request and claims the store under txMu_ and mu_, records the start, then starts
// a thread in runJob, which runs the body, commits the end and emits the terminal event. An
// automatic run stops in the presenting phase after extraction and splitting until AdvancePipeline
// launches what nextStage finds, while CancelJob ends either a working job or such a pause. mu_
// guards the state in memory; where both locks are taken, txMu_ comes first.
constexpr std::chrono::nanoseconds kProgressInterval = std::chrono::milliseconds(100);

// The first stage whose result is missing or out of date; empty when every
// result is current. `s` carries NeedsRender by the snapshot rule.
model::Stage nextStage(const StateSnapshot& s) {
  // The order of the checks matters, because each stage works from the one before: with splitting
  // stale and clips unrendered, the answer is splitting, not rendering.
  if (s.Script.Segments.empty() || s.Workflow.Extraction.Stale) {
    return std::string(model::kStageExtraction);
  }
  if (s.Clips.empty() || s.Workflow.Splitting.Stale) return std::string(model::kStageSplitting);
  for (const model::Clip& c : s.Clips) {
    // One clip is enough: with two of three clips done and current, the rendering stage is still
    // due.
    if (c.NeedsRender || c.Status != model::kClipDone) return std::string(model::kStageRendering);
  }
  // StartPipeline turns the empty stage into ErrResultsCurrent; AdvancePipeline ends the run on
  // it.
  return {};
}

const Error& errObsoleteAck() {
  static const Error err = Error::New("store: obsolete pipeline acknowledgement");
  return err;
}

const Error& errObsoleteRun() {
  static const Error err = Error::New("store: obsolete pipeline run");
  return err;
}

double clampFraction(double x) {
  return std::clamp(x, 0.0, 1.0);
}

}  // namespace

// Subject to the throttle, and dropped once the job is no longer the active one. The record
// carries the fraction both as given and clamped to 0..1.
void JobRunner::progress(std::string_view message, int64_t clipIndex, double fraction) const {
  s->sendProgress(
      {jobID, runID, fraction, stage, clampFraction(fraction), std::string(message), clipIndex, {}},
      /*forced=*/false, /*fromJob=*/true);
}

// Passes the throttle whatever the time since the last event, but as a job's own report it is
// still dropped after the job has ended.
void JobRunner::progressFinal(std::string_view message, int64_t clipIndex, double fraction) const {
  s->sendProgress(
      {jobID, runID, fraction, stage, clampFraction(fraction), std::string(message), clipIndex, {}},
      /*forced=*/true, /*fromJob=*/true);
}

// Waits out the rest of the throttle interval on the job's context before reporting. The event can
// still be dropped, because another thread may send progress between the wait and the send.
void JobRunner::progressWhenOpen(std::string_view message, int64_t clipIndex,
                                 double fraction) const {
  if (std::chrono::nanoseconds closed = s->progressGateClosedFor(); closed.count() > 0) {
    ctx.WaitFor(closed);
  }
  progress(message, clipIndex, fraction);
}

// Returns a copy taken under mu_, so it may be out of date as soon as the caller has it; changes
// go through commitWorkflow.
model::WorkflowState JobRunner::workflow() const {
  std::lock_guard lock(s->mu_);
  return s->workflow_;
}

Error JobRunner::commitWorkflow(const std::function<void(model::WorkflowState&)>& change) const {
  return s->workflowCommit(change);
}

// Cancels the running job and waits for the job threads. No launch may run at the same time: a
// thread listed after the swap would not be joined here. cancel_ is called even when no job runs,
// so an empty CancelFunc has to be callable.
ProjectStoreImpl::~ProjectStoreImpl() {
  {
    std::lock_guard lock(mu_);
    cancel_();
  }
  std::vector<JobTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  // Joined with no lock held, since runJob takes mu_ and txMu_ on its way to the end and would
  // otherwise never get there.
  for (JobTask& t : tasks) t.thread.join();
}

void ProjectStoreImpl::setClock(std::function<Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

// Decides under mu_ whether the event goes out and emits it after the lock is released. Dropped
// events are not kept for later.
void ProjectStoreImpl::sendProgress(model::JobProgress p, bool forced, bool fromJob) {
  {
    std::lock_guard lock(mu_);
    const bool current = p.JobID.empty() || p.JobID == workflow_.JobID;
    // A collaborator reporting after its body returned would otherwise put
    // progress behind the job's terminal event.
    if (fromJob && !(active_ && current)) return;
    const Time now = now_();
    // A zero lastProgress_ means nothing was sent for this job yet, so its first event passes.
    // With the last one at 0 ms, an event at 99 ms is dropped and one at 100 ms goes out. Forced
    // events skip the test but restart the interval.
    if (!forced && !lastProgress_.IsZero() && now.Sub(lastProgress_) < kProgressInterval) return;
    // The closing event of a job that ended while another launched must not
    // throttle the new one.
    if (current) lastProgress_ = now;
    // A report without a job takes both identities under the same lock, so they belong to the same
    // job.
    if (p.JobID.empty()) {
      p.JobID = workflow_.JobID;
      p.RunID = workflow_.RunID;
    }
  }
  EmitRecord(deps_.Emitter.get(), "job:progress", p);
}

// Tells how long an unforced event would still be dropped: 30 ms after the last one it returns 70
// ms, from 100 ms on it returns zero.
std::chrono::nanoseconds ProjectStoreImpl::progressGateClosedFor() const {
  std::lock_guard lock(mu_);
  if (lastProgress_.IsZero()) return {};
  const std::chrono::nanoseconds since = now_().Sub(lastProgress_);
  return since < kProgressInterval ? kProgressInterval - since : std::chrono::nanoseconds(0);
}

// Ends a job in memory alone when its start or end could not be stored. The caller holds txMu_ but
// not mu_, which is taken here. JobID and Stage stay, so the state still tells which job failed.
void ProjectStoreImpl::recordUnpersistedFailureTxLocked(const Error& err) {
  StateSnapshot s;
  {
    std::lock_guard lock(mu_);
    active_ = false;
    cancel_ = CancelFunc();
    stage_.clear();
    workflow_ = model::NormalizedWorkflow(workflow_);
    workflow_.Mode = model::kModeIdle;
    workflow_.Phase = model::kPhaseError;
    workflow_.Error = err.Message();
    workflow_.RunID.clear();
    workflow_.DraftScript.reset();
    // No commit stands behind this change, so the revision is raised by hand for the state
    // published below.
    ++workflow_.Revision;
    s = snapshotLocked();
  }
  publish({}, s);
}

// Makes its checks before it changes anything, so a refused launch leaves the store as it was. A
// failure after the claim goes through recordUnpersistedFailureTxLocked, and no thread is started.
Error ProjectStoreImpl::launch(const LaunchRequest& req) {
  Body body;
  CancelableContext job;
  WorkflowState launched;
  {
    std::lock_guard tx(txMu_);
    std::lock_guard lock(mu_);
    const WorkflowState& w = workflow_;
    const bool presenting = w.Phase == model::kPhasePresenting;
    // AdvancePipeline let go of its locks before calling, so the run and job it acknowledges must
    // be confirmed again as the ones presenting now.
    if (req.acknowledged && (req.runID != w.RunID || *req.acknowledged != w.JobID ||
                             w.Mode != model::kModeAutomatic || !presenting)) {
      return errObsoleteAck();
    }
    // A presenting run is busy for everyone but its own next stage: StartStage fails here because
    // it is not automatic, StartPipeline because it brings a new run ID.
    if (active_ || (presenting && (!req.automatic || req.runID != w.RunID))) {
      return ErrJobRunning();
    }
    if (req.automatic && presenting && w.Mode != model::kModeAutomatic) return errObsoleteRun();

    if (req.stage == model::kStageRendering) {
      if (clips_.empty()) return Error::New("store: no clips loaded");
      if (w.Splitting.Stale) return Error::New("store: recalculate clips before rendering");
      if (deps_.OtherRenders == OtherRenders::kRefuse) {
        if (Error err = renderingElsewhereLocked()) return err;
      }
      if (req.clipIndex < 0) {
        body = [this](const JobRunner& r) { return renderAllBody(r); };
      } else {
        // The request names a clip by its Index field, not by its position in clips_.
        bool found = std::any_of(clips_.begin(), clips_.end(),
                                 [&](const model::Clip& c) { return c.Index == req.clipIndex; });
        if (!found) return Error::New("store: clip not found");
        // The index is copied because the body runs on the job's thread, when req may be gone.
        body = [this, index = req.clipIndex](const JobRunner& r) {
          return renderClipBody(r, index);
        };
      }
    } else if (req.stage == model::kStageSplitting) {
      if (script_.Segments.empty()) return Error::New("store: no script loaded");
      body = [this](const JobRunner& r) { return splittingBody(r); };
    } else if (req.stage == model::kStageExtraction) {
      body = [this](const JobRunner& r) { return extractionBody(r); };
    } else {
      return Errorf("store: unknown stage %q", req.stage);
    }

    // The job outlives the call that started it, so its token does not
    // derive from the caller's.
    job = WithCancel(Context::Background());
    job.ctx = withJobOwner(job.ctx);

    // Set under the same locks as the checks, so of two launches at once the second sees active_
    // and gets ErrJobRunning.
    active_ = true;
    // A request left from an earlier job would end this one as cancelled.
    cancelRequested_ = false;
    stage_ = req.stage;
    cancel_ = job.cancel;
    // Opens the throttle, so the previous job's last event does not hold back this one's first.
    lastProgress_ = Time();
    workflow_ = model::NormalizedWorkflow(workflow_);
    workflow_.Automatic = req.automatic;
    workflow_.Stage = req.stage;
    // Every stage gets a new job ID, while RunID stays the same through an automatic run.
    workflow_.JobID = newID();
    workflow_.RunID = req.runID;
    workflow_.Mode = req.automatic ? model::kModeAutomatic : model::kModeManual;
    workflow_.Phase = model::kPhaseWorking;
    workflow_.Error.clear();
    workflow_.ClipIndex = req.clipIndex;
    if (req.stage == model::kStageExtraction) workflow_.Extraction.Reached = true;
    if (req.stage == model::kStageSplitting) workflow_.Splitting.Reached = true;
    if (req.stage == model::kStageRendering) workflow_.Rendering.Reached = true;
    // The job keeps its own copy, because CancelJob clears workflow_.RunID while the terminal
    // event must still name the run.
    launched = workflow_;
  }

  // The change is empty because the fields were set above; the commit is there to store and
  // publish them.
  if (Error err = workflowCommit([](WorkflowState&) {})) {
    job.cancel();
    std::lock_guard tx(txMu_);
    recordUnpersistedFailureTxLocked(err);
    return err;
  }
  logging::Info("store: stage started",
                {{"stage", launched.Stage}, {"job", launched.JobID}, {"run", launched.RunID}});
  // Sent before the thread exists, so it comes ahead of anything the body reports.
  sendProgress({launched.JobID,
                launched.RunID,
                0,
                launched.Stage,
                0,
                launched.Stage,
                launched.ClipIndex,
                {}},
               /*forced=*/true, /*fromJob=*/true);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, launched, body = std::move(body), ctx = job.ctx, cancel = job.cancel,
                      finished]() mutable {
    runJob(std::move(launched), std::move(body), std::move(ctx), std::move(cancel));
    finished->store(true);
  });
  std::lock_guard lock(tasksMu_);
  // Tasks that have finished are at their last instruction; joining them
  // keeps the list short.
  std::erase_if(tasks_, [](JobTask& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back({std::move(thread), std::move(finished)});
  return {};
}

void ProjectStoreImpl::runJob(WorkflowState launched, Body body, Context jobCtx,
                              CancelFunc cancel) {
  JobRunner r;
  r.jobID = launched.JobID;
  r.runID = launched.RunID;
  r.s = this;
  r.ctx = jobCtx;
  r.stage = launched.Stage;
  {
    std::lock_guard lock(mu_);
    r.started = now_();
  }

  // Runs with neither lock held, so that CancelJob and readers get through while the body works.
  Error outcome = body(r);
  const bool rendering = launched.Stage == model::kStageRendering;

  // The end record, the job's release and its terminal event happen under
  // the transaction lock: whoever reacts to the record finds the store
  // free, and no cancellation or launch comes between the record and the
  // terminal event.
  {
    std::lock_guard tx(txMu_);
    // A job cancelled while its body finished is cancelled, whatever the
    // body committed. Looked at under the lock, and with the request that a
    // CancelJob records under it, so that a CancelJob that found the job
    // still running always ends it as cancelled.
    bool requested;
    {
      std::lock_guard lock(mu_);
      requested = cancelRequested_;
    }
    if (jobCtx.Done()) {
      outcome = jobCtx.Err();
    } else if (requested) {
      // CancelJob sets its flag under the locks but signals the token after releasing them. The
      // flag covers the moment in between, when the token does not show the request yet.
      outcome = ErrCanceled();
    }
    const bool cancelled = Is(outcome, ErrCanceled());
    if (rendering) settleRenderingTxLocked(jobCtx, outcome);
    Error endErr = commitWorkflowTxLocked(
        jobCtx,
        [&](WorkflowState& w) {
          w.DraftScript.reset();
          if (cancelled || outcome) {
            w.Phase = cancelled ? model::kPhaseCancelled : model::kPhaseError;
            if (!cancelled) w.Error = outcome.Message();
            w.Mode = model::kModeIdle;
            w.RunID.clear();
          } else {
            // Mode and RunID stay set during the pause, since AdvancePipeline matches both.
            // Rendering is the last stage and goes straight to idle.
            if (w.Mode == model::kModeAutomatic && !rendering) {
              w.Phase = model::kPhasePresenting;
            } else {
              w.Phase = model::kPhaseIdle;
              w.Mode = model::kModeIdle;
              w.RunID.clear();
            }
            if (rendering) w.Rendering.HasResult = true;
          }
        },
        [this] {
          active_ = false;
          cancel_ = CancelFunc();
          stage_.clear();
        });
    if (endErr) {
      // An end that could not be stored turns even a successful body into a failed job.
      outcome = endErr;
      recordUnpersistedFailureTxLocked(endErr);
    }
    cancel();

    model::JobTerminal terminal{launched.Stage, launched.JobID, launched.RunID};
    if (!outcome) {
      // The job was released above, so with fromJob set this closing event would be dropped.
      sendProgress({launched.JobID,
                    launched.RunID,
                    1,
                    launched.Stage,
                    1,
                    launched.Stage,
                    launched.ClipIndex,
                    {}},
                   /*forced=*/true, /*fromJob=*/false);
      EmitRecord(deps_.Emitter.get(), "job:done", terminal);
    } else if (Is(outcome, ErrCanceled())) {
      EmitRecord(deps_.Emitter.get(), "job:cancelled", terminal);
    } else {
      EmitRecord(deps_.Emitter.get(), "job:error",
                 JobError{launched.JobID, launched.RunID, launched.Stage, outcome.Message()});
    }
  }
  logging::Info("store: stage finished", {{"stage", launched.Stage},
                                          {"job", launched.JobID},
                                          {"error", outcome ? outcome.Message() : std::string()}});
}

Result<std::string> ProjectStoreImpl::StartPipeline(const Context& ctx) {
  Result<StateSnapshot> s = GetSnapshot(ctx);
  if (!s) return Fail(s.error());
  const model::ProjectData& p = s->Project;
  if (!s->HasProject || p.VideoPath.empty() || p.OutputDir.empty() || p.Name.empty() ||
      p.TargetTimeSec <= 0) {
    return Fail(Error::New("store: complete source, name, target length and output folder first"));
  }
  std::string runID = newID();
  model::Stage stage = nextStage(*s);
  if (stage.empty()) {
    return Fail(ErrResultsCurrent());
  }
  if (Error err = launch({stage, -1, true, runID, std::nullopt})) return Fail(err);
  return runID;
}

Error ProjectStoreImpl::AdvancePipeline(const Context& ctx, const std::string& runID,
                                        const std::string& jobID) {
  {
    std::lock_guard tx(txMu_);
    std::lock_guard lock(mu_);
    if (runID != workflow_.RunID || workflow_.Mode != model::kModeAutomatic) {
      return errObsoleteRun();
    }
    // Acknowledging a job that still works, or another job of the run, succeeds without effect. A
    // second acknowledgement of the extraction does nothing once splitting has its own job ID.
    if (workflow_.Phase != model::kPhasePresenting || jobID != workflow_.JobID) return {};
  }
  Result<StateSnapshot> s = GetSnapshot(ctx);
  if (!s) return s.error();
  model::Stage stage = nextStage(*s);
  if (!stage.empty()) return launch({stage, -1, true, runID, jobID});
  // The locks were let go since the check; a cancellation or another
  // acknowledgement may have ended the run meanwhile.
  return commit(withJobOwner(Context::Background()), {}, [&](StateSnapshot& working) {
    WorkflowState& w = working.Workflow;
    if (w.RunID != runID || w.JobID != jobID || w.Mode != model::kModeAutomatic ||
        w.Phase != model::kPhasePresenting) {
      return errObsoleteAck();
    }
    w.Mode = model::kModeIdle;
    w.Phase = model::kPhaseIdle;
    w.RunID.clear();
    return Error();
  });
}

Error ProjectStoreImpl::StartStage(const Context&, const model::Stage& stage) {
  return launch({stage, -1, false, "", std::nullopt});
}

Error ProjectStoreImpl::StartRenderClip(const Context&, int64_t index) {
  return launch(
      {std::string(model::kStageRendering), index < 0 ? -1 : index, false, "", std::nullopt});
}

Error ProjectStoreImpl::CancelJob(const Context&) {
  model::JobTerminal presented;
  bool presenting = false;
  CancelFunc cancel;
  {
    std::lock_guard tx(txMu_);
    std::lock_guard lock(mu_);
    if (!active_ && workflow_.Phase != model::kPhasePresenting) return ErrNoJob();
    // Copied before RunID is cleared, so the event and the log line still name the run.
    presented = {workflow_.Stage, workflow_.JobID, workflow_.RunID};
    workflow_.Mode = model::kModeIdle;
    workflow_.RunID.clear();
    presenting = !active_;
    if (presenting) workflow_.Phase = model::kPhaseCancelled;
    if (!presenting) cancelRequested_ = true;
    cancel = cancel_;
  }
  // For a working job this only signals; runJob records the end and emits "job:cancelled" later,
  // so the call may return before either.
  if (!presenting) cancel();
  logging::Info("store: cancel requested", {{"job", presented.JobID}, {"run", presented.RunID}});
  if (presenting) {
    // The cancel stands in memory; the stored files never hold a run, so a
    // failed commit loses only this revision's state event.
    workflowCommit([](WorkflowState& w) {
      w.Phase = model::kPhaseCancelled;
      w.Mode = model::kModeIdle;
      w.RunID.clear();
    }).IgnoreError();
    EmitRecord(deps_.Emitter.get(), "job:cancelled", presented);
  }
  return {};
}

}  // namespace zelmar::store
