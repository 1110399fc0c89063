// The workflow state machine: launches, automatic runs with their
// acknowledgements, job ends, cancellation and the progress throttle.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "store/testing/test_pipeline.h"

namespace zelmar::store {
namespace {

using test::Parsed;
using test::Text;

// Drives the store through whole jobs and compares its state with the events it emitted. A test
// usually launches through the public calls, waits for a terminal event and then reads State(),
// which works because the end of a job is recorded before that event goes out. Hooks on the
// collaborators, the event log and the file system place a cancellation, a failure or a clock step
// at a chosen point of a job. The cases cover automatic runs with their pauses, manual jobs,
// refused launches, failed writes and the throttle.
class Workflow : public test::PipelineFixture {
 protected:
  model::WorkflowState State() { return Snapshot().Workflow; }

  // Waits for the automatic run's job to present, returning its job identity.
  std::string WaitPresenting(size_t doneCount) {
    // doneCount is the total in the log, not the number still to come: 1 after the extraction of a
    // fresh run, 2 after its splitting. The phase can be read right after the event, since the end
    // record precedes it.
    EXPECT_TRUE(events->WaitCount("job:done", doneCount));
    model::WorkflowState w = State();
    EXPECT_EQ(w.Mode, model::kModeAutomatic);
    EXPECT_EQ(w.Phase, model::kPhasePresenting);
    return w.JobID;
  }
};

// With ReviewBeforeBurnIn set, each pause takes one kind of edit: the script after extraction, the
// clips after splitting. The test follows both edits into the next stage.
TEST_F(Workflow, RunWaitingForReviewTakesClipEditsIntoTheRender) {
  Ready();
  model::ProjectData p = Snapshot().Project;
  p.ReviewBeforeBurnIn = true;
  Must(store->SetProject(ctx, p));
  // The callback runs while the job works, not in the test's own sequence, so the list it fills is
  // shared between threads.
  std::mutex renderedMu;
  std::vector<std::string> renderedText;  // guarded by renderedMu
  renderer->beforeFinish = [&](const model::Clip& c) {
    std::lock_guard lock(renderedMu);
    // Only the first segment of clip 0 is recorded, the one the test rewrites below.
    if (c.Index == 0 && !c.Segments.empty()) renderedText.push_back(c.Segments[0].Text);
  };

  Result<std::string> run = store->StartPipeline(ctx);
  ASSERT_TRUE(run) << run.error().Message();
  std::string extraction = WaitPresenting(1);
  // The presented script takes the user's wording; the split works from it.
  model::Script script = Snapshot().Script;
  // Stops the test here rather than letting the next line index past the end.
  ASSERT_GE(script.Segments.size(), 2u);
  script.Segments[1].Text = "corrected line";
  Must(store->SetScript(ctx, script));
  // The project stays closed to changes during the pause, even when the same values are stored
  // again.
  EXPECT_TRUE(Is(store->SetProject(ctx, p), ErrJobRunning()));
  // The edit must leave the presented job in place, because the acknowledgement below names it.
  EXPECT_EQ(State().JobID, extraction);
  Must(store->AdvancePipeline(ctx, *run, extraction));
  std::string splitting = WaitPresenting(2);
  // Any segment of any clip will do: the test does not depend on how the splitter spreads the
  // script over the clips.
  bool splitFromEdit = false;
  for (const model::Clip& c : Snapshot().Clips) {
    for (const model::SubtitleSegment& s : c.Segments) splitFromEdit |= s.Text == "corrected line";
  }
  EXPECT_TRUE(splitFromEdit);

  model::Clip first = Snapshot().Clips[0];
  // The clip keeps its bounds and only the wording changes.
  model::ClipEdit edit{first.StartMs, first.EndMs, first.Segments};
  edit.Segments[0].Text = "reviewed words";
  Must(store->UpdateClipContent(ctx, 0, edit));
  // Only the clip edits are taken at the split stop: the clips are made.
  EXPECT_TRUE(Is(store->SetScript(ctx, transcriber->script), ErrJobRunning()));
  EXPECT_TRUE(Is(store->SetProject(ctx, p), ErrJobRunning()));
  // Neither the accepted edit nor the two refusals may end the pause or change the job that is
  // presented.
  EXPECT_EQ(State().Phase, model::kPhasePresenting);
  EXPECT_EQ(State().JobID, splitting);

  Must(store->AdvancePipeline(ctx, *run, splitting));
  ASSERT_TRUE(events->WaitCount("job:done", 3));
  WaitStopped();
  std::lock_guard lock(renderedMu);
  // Exactly one entry: clip 0 was rendered once, and with the edited words rather than those of
  // the split.
  EXPECT_EQ(renderedText, std::vector<std::string>{"reviewed words"});
  EXPECT_EQ(Snapshot().Clips[0].Segments[0].Text, "reviewed words");
}

// Follows a run from start to end: extraction and splitting each stop for an acknowledgement,
// rendering does not.
TEST_F(Workflow, AutomaticRunPresentsTwiceAndEndsIdle) {
  Ready();
  Result<std::string> run = store->StartPipeline(ctx);
  ASSERT_TRUE(run) << run.error().Message();
  // An identity is 24 lowercase hexadecimal digits.
  EXPECT_TRUE(std::regex_match(*run, std::regex("[0-9a-f]{24}")));

  std::string extraction = WaitPresenting(1);
  model::WorkflowState w = State();
  EXPECT_EQ(w.RunID, *run);
  EXPECT_TRUE(w.Automatic);
  EXPECT_EQ(w.Stage, model::kStageExtraction);
  EXPECT_TRUE(w.Extraction.Reached);
  // Reached is set when a stage is launched, so splitting must not show it while the run still
  // waits after extraction.
  EXPECT_FALSE(w.Splitting.Reached);
  // A presenting run keeps the store busy.
  EXPECT_TRUE(Is(store->SetScript(ctx, transcriber->script), ErrJobRunning()));
  // Two refusals with different grounds in launch: this one is not automatic, the next brings a
  // run ID of its own.
  EXPECT_TRUE(Is(store->StartStage(ctx, "splitting"), ErrJobRunning()));
  EXPECT_TRUE(Is(test::ErrOf(store->StartPipeline(ctx)), ErrJobRunning()));

  Must(store->AdvancePipeline(ctx, *run, extraction));
  std::string splitting = WaitPresenting(2);
  // The job changes with each stage, the run does not.
  EXPECT_NE(splitting, extraction);
  EXPECT_EQ(State().RunID, *run);
  EXPECT_EQ(State().Stage, model::kStageSplitting);

  // Without review asked for, the presented clips are not edited either.
  model::Clip first = Snapshot().Clips[0];
  // The edit repeats the clip as it is, so the refusal comes from the state of the run and not
  // from the content.
  EXPECT_TRUE(Is(store->UpdateClipContent(ctx, 0, {first.StartMs, first.EndMs, first.Segments}),
                 ErrJobRunning()));

  Must(store->AdvancePipeline(ctx, *run, splitting));
  ASSERT_TRUE(events->WaitCount("job:done", 3));
  WaitStopped();
  w = State();
  // No third pause: a finished rendering sets the mode and phase to idle and clears the run.
  EXPECT_EQ(w.Mode, model::kModeIdle);
  EXPECT_EQ(w.Phase, model::kPhaseIdle);
  EXPECT_EQ(w.RunID, "");
  EXPECT_TRUE(w.Rendering.HasResult);
  EXPECT_FALSE(w.DraftScript.has_value());
  std::string rendering = w.JobID;

  std::vector<Parsed> all = events->All();
  // The last argument is the phase each job ends in: presenting for the first two, idle for the
  // rendering.
  test::ExpectJobEvents(all, extraction, "job:done", model::kPhasePresenting);
  test::ExpectJobEvents(all, splitting, "job:done", model::kPhasePresenting);
  test::ExpectJobEvents(all, rendering, "job:done", model::kPhaseIdle);
  for (const Parsed& e : all) {
    if (e.name == "job:done") {
      // Holds for the rendering too, whose event names the run although the state has already
      // dropped it.
      EXPECT_EQ(Text(e.data, "runID"), *run);
    }
  }
  for (const model::Clip& c : Snapshot().Clips) {
    EXPECT_EQ(c.Status, model::kClipDone);
    EXPECT_FALSE(c.NeedsRender);
  }

  // Everything is current now.
  Result<std::string> again = store->StartPipeline(ctx);
  // Every clip is done and current, so nextStage finds nothing and no job is launched.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "store: results are already current; use the screen's recalculation actions");
  EXPECT_TRUE(Is(again.error(), ErrResultsCurrent()));
  // The run is over: its identities are obsolete.
  EXPECT_EQ(store->AdvancePipeline(ctx, *run, rendering).Message(), "store: obsolete pipeline run");
}

// Reaches the branch of AdvancePipeline that ends a run without launching another job.
TEST_F(Workflow, AcknowledgementWithNothingLeftToDoEndsTheRun) {
  WithClips();
  RunStage("rendering");
  // The script is stored again: splitting is stale, and it gives back the
  // clips as they are, all rendered and current.
  Must(store->SetScript(ctx, Snapshot().Script));
  ASSERT_TRUE(State().Splitting.Stale);
  // Handing back the stored clips keeps them rendered and current, so no stage is left after this
  // one.
  splitter->result = [this] { return store->GetClips(ctx); };
  Result<std::string> run = store->StartPipeline(ctx);
  ASSERT_TRUE(run);
  EXPECT_EQ(State().Stage, model::kStageSplitting);
  // The manual rendering above counts as the first "job:done", the splitting of this run as the
  // second.
  std::string job = WaitPresenting(2);
  // Leaves only what the acknowledgement itself emits for the comparison below.
  events->Clear();
  uint64_t revision = State().Revision;

  Must(store->AdvancePipeline(ctx, *run, job));
  model::WorkflowState w = State();
  EXPECT_EQ(w.Mode, model::kModeIdle);
  EXPECT_EQ(w.Phase, model::kPhaseIdle);
  EXPECT_EQ(w.RunID, "");
  // One commit ends the run: the revision goes up by one, and the only event is the state, with no
  // job event.
  EXPECT_EQ(w.Revision, revision + 1);
  EXPECT_EQ(events->Names(), std::vector<std::string>{"workflow:updated"});
  EXPECT_EQ(store->AdvancePipeline(ctx, *run, job).Message(), "store: obsolete pipeline run");
}

TEST_F(Workflow, AcknowledgementsThatDoNotContinueTheRun) {
  Ready();
  // The latch holds the job inside the transcriber, so the phase stays "working" until the test
  // opens it.
  auto hold = std::make_shared<test::Latch>();
  transcriber->hold = hold;
  Result<std::string> first = store->StartPipeline(ctx);
  ASSERT_TRUE(first);
  // The job commits the probed duration before it reaches the transcriber.
  ASSERT_TRUE(hold->WaitForCaller());
  std::string job = State().JobID;
  uint64_t revision = State().Revision;

  // While the job works: succeeds and changes nothing.
  Must(store->AdvancePipeline(ctx, *first, job));
  // An unchanged revision shows that nothing was committed, not merely that the phase looks the
  // same.
  EXPECT_EQ(State().Revision, revision);
  EXPECT_EQ(State().Phase, model::kPhaseWorking);
  // Another run's identity.
  EXPECT_EQ(store->AdvancePipeline(ctx, "0123456789abcdef01234567", job).Message(),
            "store: obsolete pipeline run");

  hold->Open();
  std::string presented = WaitPresenting(1);
  revision = State().Revision;
  // Naming another job of the run: nothing happens.
  Must(store->AdvancePipeline(ctx, *first, "ffffffffffffffffffffffff"));
  EXPECT_EQ(State().Revision, revision);
  EXPECT_EQ(State().Phase, model::kPhasePresenting);

  // Cancelled, then a new run: the first run's acknowledgement is obsolete.
  Must(store->CancelJob(ctx));
  transcriber->hold = nullptr;
  Must(store->SetProject(ctx, [&] {
    model::ProjectData p = Project(video);
    // The script stays current and only the split is out of date, which is why the second run
    // begins with splitting.
    p.TargetTimeSec = 25;  // splitting becomes stale
    return p;
  }()));
  Result<std::string> second = store->StartPipeline(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(State().Stage, model::kStageSplitting);
  // A run is presenting or working again, but under another ID, so the old acknowledgement must
  // not move it on.
  EXPECT_EQ(store->AdvancePipeline(ctx, *first, presented).Message(),
            "store: obsolete pipeline run");
  // The first run's extraction gave one "job:done"; the second comes from this run's splitting.
  WaitPresenting(2);
}

// In a pause there is no job thread to end the run, so CancelJob commits and emits the
// cancellation itself, before it returns.
TEST_F(Workflow, CancelWhilePresentingSendsTheWorkflowThenTheCancellation) {
  Ready();
  Result<std::string> run = store->StartPipeline(ctx);
  ASSERT_TRUE(run);
  std::string job = WaitPresenting(1);
  // The two events expected below are then the cancellation's own.
  events->Clear();
  test::LogCapture logs;

  Must(store->CancelJob(ctx));
  std::vector<Parsed> after = events->All();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].name, "workflow:updated");
  const boost::json::value& w = after[0].data.at("data");
  EXPECT_EQ(Text(w, "phase"), model::kPhaseCancelled);
  EXPECT_EQ(Text(w, "mode"), model::kModeIdle);
  // The state has dropped the run while the event further down still names it: CancelJob copies
  // the identities before it clears them.
  EXPECT_EQ(Text(w, "runID"), "");
  EXPECT_EQ(after[1].name, "job:cancelled");
  EXPECT_EQ(Text(after[1].data, "jobID"), job);
  EXPECT_EQ(Text(after[1].data, "runID"), *run);
  EXPECT_EQ(Text(after[1].data, "stage"), model::kStageExtraction);
  EXPECT_EQ(logs.Count("\"store: cancel requested\" job=" + job + " run=" + *run), 1);

  EXPECT_EQ(State().Phase, model::kPhaseCancelled);
  // No longer busy, and nothing left to cancel.
  Must(store->SetScript(ctx, transcriber->script));
  // The first cancellation left neither an active job nor a pause.
  EXPECT_TRUE(Is(store->CancelJob(ctx), ErrNoJob()));
  EXPECT_EQ(store->AdvancePipeline(ctx, *run, job).Message(), "store: obsolete pipeline run");
}

TEST_F(Workflow, CancelWhileWorkingEndsCancelled) {
  Ready();
  EXPECT_TRUE(Is(store->CancelJob(ctx), ErrNoJob()));
  // With the latch closed for good, the job can only end through the cancellation.
  transcriber->hold = std::make_shared<test::Latch>();  // never opened
  Result<std::string> run = store->StartPipeline(ctx);
  ASSERT_TRUE(run);
  // Read before the cancellation; the terminal event is awaited by this identity.
  std::string job = State().JobID;
  Must(store->CancelJob(ctx));
  // CancelJob returns after signalling a working job, so its end has to be waited for.
  ASSERT_TRUE(events->WaitTerminal(job));
  WaitStopped();

  model::WorkflowState w = State();
  EXPECT_EQ(w.Mode, model::kModeIdle);
  EXPECT_EQ(w.Phase, model::kPhaseCancelled);
  EXPECT_EQ(w.RunID, "");
  EXPECT_FALSE(w.DraftScript.has_value());
  test::ExpectJobEvents(events->All(), job, "job:cancelled", model::kPhaseCancelled);
  Parsed t = LastTerminal();
  // The run ID comes from the copy the job was launched with, not from the state, where it is
  // empty by now.
  EXPECT_EQ(Text(t.data, "runID"), *run);
  EXPECT_TRUE(Is(store->CancelJob(ctx), ErrNoJob()));
}

// Covers a cancellation that the body does not notice: runJob looks at the request again when it
// records the end, and that decides over the body's success.
TEST_F(Workflow, JobCancelledAsItsBodySucceedsEndsCancelled) {
  Ready();
  Must(store->SetScript(ctx, transcriber->script));
  // The cancellation arrives while the splitter works; the body still
  // succeeds and commits its clips.
  splitter->during = [this] { Must(store->CancelJob(ctx)); };
  std::string job = RunStage("splitting");
  // The clips the body committed stay; the cancellation changes how the job ends, not what it
  // stored.
  EXPECT_EQ(Snapshot().Clips.size(), 3u);
  EXPECT_EQ(State().Phase, model::kPhaseCancelled);
  test::ExpectJobEvents(events->All(), job, "job:cancelled", model::kPhaseCancelled);
}

TEST_F(Workflow, ManualJobs) {
  WithClips();
  // clipIndex is what the state and the job's first and last progress events must carry, -1
  // standing for no single clip.
  struct Case {
    std::string_view name;
    std::function<Error()> start;
    std::string_view stage;
    int64_t clipIndex;
  };
  // The cases share one store and run in this order, so the renderings work on the clips of the
  // splitting before them.
  const Case cases[] = {
      {"extraction", [&] { return store->StartStage(ctx, "extraction"); }, "extraction", -1},
      {"splitting", [&] { return store->StartStage(ctx, "splitting"); }, "splitting", -1},
      {"whole rendering", [&] { return store->StartStage(ctx, "rendering"); }, "rendering", -1},
      {"one clip", [&] { return store->StartRenderClip(ctx, 1); }, "rendering", 1},
      {"negative index", [&] { return store->StartRenderClip(ctx, -4); }, "rendering", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Terminals();
    size_t renders = renderer->Rendered().size();
    Must(c.start());
    // The job may have ended already. That does no harm, because its end leaves JobID, Stage,
    // ClipIndex and Automatic as the launch set them.
    model::WorkflowState w = State();
    std::string job = w.JobID;
    EXPECT_TRUE(std::regex_match(job, std::regex("[0-9a-f]{24}")));
    EXPECT_FALSE(w.Automatic);
    // A manual job belongs to no run, so there is no run ID at any time.
    EXPECT_EQ(w.RunID, "");
    EXPECT_EQ(w.Stage, c.stage);
    EXPECT_EQ(w.ClipIndex, c.clipIndex);
    ASSERT_TRUE(events->WaitTerminal(job));
    EXPECT_EQ(Terminals(), before + 1);
    w = State();
    EXPECT_EQ(w.Mode, model::kModeIdle);
    EXPECT_EQ(w.Phase, model::kPhaseIdle);
    std::vector<boost::json::value> progress = Progress(job);
    // Even a body whose reports are all throttled has two events, the forced one at the start and
    // the forced one at the end.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().at("clipIndex").to_number<int64_t>(), c.clipIndex);
    EXPECT_EQ(progress.back().at("pct").to_number<double>(), 1);
    EXPECT_EQ(progress.back().at("clipIndex").to_number<int64_t>(), c.clipIndex);
    test::ExpectJobEvents(events->All(), job, "job:done", model::kPhaseIdle);
    if (c.stage == model::kStageRendering) {
      // A manual whole rendering renders every clip, current or not.
      EXPECT_EQ(renderer->Rendered().size() - renders, c.clipIndex < 0 ? 3u : 1u);
      EXPECT_TRUE(w.Rendering.HasResult);
    }
  }
  EXPECT_TRUE(State().Extraction.Reached);
  EXPECT_TRUE(State().Splitting.Reached);
  EXPECT_TRUE(State().Rendering.Reached);
}

// Each case expects its message and an untouched store: launch makes these checks before it claims
// anything, and StartPipeline refuses an incomplete project before it calls launch.
TEST_F(Workflow, LaunchChecksFailBeforeAnythingChanges) {
  struct Case {
    std::string_view name;
    std::function<void()> setup;
    std::function<Error()> start;
    std::string_view want;
  };
  auto pipeline = [&] { return test::ErrOf(store->StartPipeline(ctx)); };
  // Turns an edit of a complete project into a setup step. The edit is captured by value because
  // the returned function outlives this call.
  auto project = [&](auto edit) {
    return [&, edit] {
      model::ProjectData p = Project(video);
      edit(p);
      Must(store->SetProject(ctx, p));
    };
  };
  const std::string incomplete =
      "store: complete source, name, target length and output folder first";
  const Case cases[] = {
      {"stage name is case sensitive", [&] { WithClips(); },
       [&] { return store->StartStage(ctx, "Rendering"); }, "store: unknown stage \"Rendering\""},
      {"rendering without clips", [&] { Ready(); },
       [&] { return store->StartStage(ctx, "rendering"); }, "store: no clips loaded"},
      {"rendering stale clips",
       [&] {
         // Storing the script again makes the splitting stale while the clips are still there, so
         // the refusal is about their age and not about missing clips.
         WithClips();
         Must(store->SetScript(ctx, transcriber->script));
       },
       [&] { return store->StartStage(ctx, "rendering"); },
       "store: recalculate clips before rendering"},
      {"one clip of stale clips",
       [&] {
         WithClips();
         Must(store->SetScript(ctx, transcriber->script));
       },
       [&] { return store->StartRenderClip(ctx, 0); }, "store: recalculate clips before rendering"},
      {"clip not there", [&] { WithClips(); }, [&] { return store->StartRenderClip(ctx, 7); },
       "store: clip not found"},
      {"splitting without script", [&] { Ready(); },
       [&] { return store->StartStage(ctx, "splitting"); }, "store: no script loaded"},
      {"pipeline without project", [] {}, pipeline, incomplete},
      {"pipeline without source", project([](model::ProjectData& p) { p.VideoPath.clear(); }),
       pipeline, incomplete},
      {"pipeline without name", project([](model::ProjectData& p) { p.Name.clear(); }), pipeline,
       incomplete},
      {"pipeline without output folder",
       project([](model::ProjectData& p) { p.OutputDir.clear(); }), pipeline, incomplete},
      {"pipeline with target length 0", project([](model::ProjectData& p) { p.TargetTimeSec = 0; }),
       pipeline, incomplete},
      {"pipeline with negative target length",
       project([](model::ProjectData& p) { p.TargetTimeSec = -5; }), pipeline, incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a new store, so nothing the previous setup stored can decide the
    // result.
    Rebuild();
    c.setup();
    events->Clear();
    // Taken after the setup, so that the comparison covers the refused call alone.
    model::StateSnapshot before = Snapshot();
    Error err = c.start();
    EXPECT_EQ(err.Message(), c.want);
    // The whole snapshot is compared, revision included, so a silent commit would show as well.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(events->All().empty());
    // A launch that had claimed the store before failing would leave something to cancel.
    EXPECT_TRUE(Is(store->CancelJob(ctx), ErrNoJob()));
  }
}

// Rendering is due as well as splitting here, and the run must begin with the earlier of the two.
TEST_F(Workflow, PipelineStartsWhereWorkIsNeeded) {
  WithClips();
  // Stale clips: rendering is refused by itself, the run recalculates first.
  Must(store->SetScript(ctx, transcriber->script));
  EXPECT_EQ(store->StartStage(ctx, "rendering").Message(),
            "store: recalculate clips before rendering");
  ASSERT_TRUE(store->StartPipeline(ctx));
  EXPECT_EQ(State().Stage, model::kStageSplitting);
  EXPECT_EQ(State().Mode, model::kModeAutomatic);
}

// A working job refuses other launches and also the calls that would replace the project under it.
TEST_F(Workflow, BusyWhileAJobWorks) {
  Ready();
  // Never opened, so the job is certain to be working during the refusals and still when the store
  // is destroyed.
  transcriber->hold = std::make_shared<test::Latch>();
  Must(store->StartStage(ctx, "extraction"));
  EXPECT_EQ(State().Mode, model::kModeManual);
  EXPECT_EQ(State().Phase, model::kPhaseWorking);
  EXPECT_TRUE(Is(store->StartStage(ctx, "extraction"), ErrJobRunning()));
  EXPECT_TRUE(Is(test::ErrOf(store->StartPipeline(ctx)), ErrJobRunning()));
  EXPECT_TRUE(Is(store->SetProject(ctx, Project(video)), ErrJobRunning()));
  EXPECT_TRUE(Is(store->LoadProject(ctx, dir), ErrJobRunning()));
  EXPECT_TRUE(Is(store->Reset(ctx), ErrJobRunning()));
  // The store goes away with the job still working: it is cancelled and
  // waited for.
  store.reset();
  // No waiting is needed: the destructor joins the job's thread, which emits the event before it
  // finishes.
  EXPECT_EQ(events->Count("job:cancelled"), 1u);
}

// Here the first write of the launch fails, after the store was claimed but before a thread
// exists.
TEST_F(Workflow, LaunchThatCannotBeRecordedEndsInErrorWithoutAJob) {
  Ready();
  events->Clear();
  model::StateSnapshot before = Snapshot();
  std::string files = test::ReadAll(dir + "/workflow.json");
  // Only the rename onto workflow.json fails, the step that would put the new record in place.
  fs.SetRule([](test::Op op, const std::string& path) {
    return op == test::Op::kRename && test::EndsWith(path, "/workflow.json");
  });
  Error err = store->StartStage(ctx, "extraction");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("store: renaming into ")) << err.Message();
  fs.SetRule(nullptr);

  model::WorkflowState w = State();
  EXPECT_EQ(w.Mode, model::kModeIdle);
  EXPECT_EQ(w.Phase, model::kPhaseError);
  EXPECT_EQ(w.Error, err.Message());
  EXPECT_EQ(w.RunID, "");
  // The revision rises in memory alone; the comparison of the file below shows that nothing
  // reached the disk.
  EXPECT_EQ(w.Revision, before.Workflow.Revision + 1);
  EXPECT_EQ(test::ReadAll(dir + "/workflow.json"), files);
  // Published, never a job event.
  std::vector<std::string> names = events->Names();
  // The launch returns before the forced start event, so not even progress is seen.
  EXPECT_EQ(names, std::vector<std::string>{"workflow:updated"});
  EXPECT_EQ(test::Text(events->All()[0].data.at("data"), "phase"), model::kPhaseError);
  // The claim was given back, otherwise the store would stay busy with a job that has no thread.
  EXPECT_TRUE(Is(store->CancelJob(ctx), ErrNoJob()));
  // A load starts afresh.
  Must(store->LoadProject(ctx, dir));
  // The error was never stored, so reading the files again does not bring it back.
  EXPECT_EQ(State().Phase, model::kPhaseIdle);
  EXPECT_EQ(State().Error, "");
  Must(store->SetProject(ctx, Project(video)));

  // The same for a run.
  fs.SetRule([](test::Op op, const std::string& path) {
    return op == test::Op::kRename && test::EndsWith(path, "/workflow.json");
  });
  Result<std::string> run = store->StartPipeline(ctx);
  fs.SetRule(nullptr);
  ASSERT_FALSE(run);
  EXPECT_EQ(State().Phase, model::kPhaseError);
  EXPECT_EQ(State().RunID, "");
  // Counted from the clearing at the top, so it covers both failed launches.
  EXPECT_EQ(events->Count("job:progress"), 0u);
}

// The body succeeds and its clips are stored, but the job must still be released and reported when
// its end record fails.
TEST_F(Workflow, EndThatCannotBeRecordedEndsInError) {
  Ready();
  Must(store->SetScript(ctx, transcriber->script));
  // Once the body has stored its clips, the next write (the end record) fails.
  events->SetHook([this](std::string_view name, const boost::json::value&) {
    if (name != "clips:updated") return;
    fs.SetRule([](test::Op op, const std::string& path) {
      return op == test::Op::kRename && test::EndsWith(path, "/workflow.json");
    });
  });
  // The hook arms the failure on "clips:updated", not before the launch, where it would hit the
  // start record instead.
  std::string job = RunStage("splitting");
  fs.SetRule(nullptr);
  events->SetHook(nullptr);

  Parsed t = LastTerminal();
  // The failed end record takes the place of the body's success, so no "job:done" is sent.
  ASSERT_EQ(t.name, "job:error");
  std::string message = Text(t.data, "message");
  EXPECT_TRUE(message.starts_with("store: renaming into ")) << message;
  model::WorkflowState w = State();
  EXPECT_EQ(w.Phase, model::kPhaseError);
  EXPECT_EQ(w.Mode, model::kModeIdle);
  // State and event carry the same text, because runJob takes the commit's error as the outcome
  // and passes it to both.
  EXPECT_EQ(w.Error, message);
  test::ExpectJobEvents(events->All(), job, "job:error", model::kPhaseError);
  // Not busy any more.
  Must(store->SetScript(ctx, transcriber->script));
}

// A failed stage ends the whole run: there is no pause to acknowledge, and the mode goes back to
// idle.
TEST_F(Workflow, FailingBodyEndsTheRunInError) {
  Ready();
  prober->fail = Error::New("probe: unreadable");
  Result<std::string> run = store->StartPipeline(ctx);
  ASSERT_TRUE(run);
  std::string job = State().JobID;
  ASSERT_TRUE(events->WaitTerminal(job));
  WaitStopped();
  model::WorkflowState w = State();
  EXPECT_EQ(w.Phase, model::kPhaseError);
  EXPECT_EQ(w.Mode, model::kModeIdle);
  EXPECT_EQ(w.RunID, "");
  // The body puts its own step in front of the collaborator's message, and the state keeps the
  // joined text.
  EXPECT_EQ(w.Error, "store: probing video: probe: unreadable");
  Parsed t = LastTerminal();
  EXPECT_EQ(t.name, "job:error");
  EXPECT_EQ(Text(t.data, "message"), w.Error);
  // The state above has no run ID any more, but the event still tells which run failed.
  EXPECT_EQ(Text(t.data, "runID"), *run);
  EXPECT_EQ(Text(t.data, "stage"), model::kStageExtraction);
  test::ExpectJobEvents(events->All(), job, "job:error", model::kPhaseError);
}

TEST_F(Workflow, LogLines) {
  test::LogCapture logs;
  WithClips();
  std::string job = RunStage("splitting");
  // The line follows the job's terminal event.
  for (int i = 0; i < 1000 && logs.Count("\"store: stage finished\"") == 0; ++i) {
    // Up to 1000 rounds of 5 ms, so about five seconds before the checks below report a missing
    // line.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A manual job logs an empty run, and a successful one an empty error; both fields are present
  // all the same.
  EXPECT_EQ(logs.Count("level=INFO msg=\"store: stage started\" stage=splitting job=" + job +
                       " run=\"\""),
            1);
  EXPECT_EQ(logs.Count("level=INFO msg=\"store: stage finished\" stage=splitting job=" + job +
                       " error=\"\""),
            1);
}

TEST_F(Workflow, ThrottleLetsOneProgressEventThroughPer100ms) {
  Ready();
  // A frozen clock that the collaborators move: the start event at t=0,
  // "probing video" at 0 (dropped), "extracting audio" at 99 ms (dropped),
  // "transcribing" at 100 ms (passes), "cleaning script" at 150 ms (dropped).
  clock->SetStep(std::chrono::nanoseconds(0));
  // Each step adds to the same clock: 99 ms after probing, 100 ms after the audio, 150 ms after
  // the transcription.
  prober->during = [this] { clock->Advance(std::chrono::milliseconds(99)); };
  audio->during = [this] { clock->Advance(std::chrono::milliseconds(1)); };
  transcriber->during = [this] { clock->Advance(std::chrono::milliseconds(50)); };
  std::string job = RunStage("extraction");
  std::vector<std::string> messages;
  for (const boost::json::value& p : Progress(job)) messages.push_back(Text(p, "message"));
  // The first and last entries are the forced start and closing events, which carry the stage name
  // as message. "transcribing" passes because 100 ms is no longer below the interval, and it
  // restarts the count, so "cleaning script" comes only 50 ms after it.
  EXPECT_EQ(messages, (std::vector<std::string>{"extraction", "transcribing", "extraction"}));
  std::vector<boost::json::value> progress = Progress(job);
  EXPECT_EQ(progress[1].at("pct").to_number<double>(), 0.45);
  EXPECT_EQ(Text(progress[1], "jobID"), job);
  // The body reports clip 0 here, whereas the start event of a stage launched as a whole carries
  // -1.
  EXPECT_EQ(progress[1].at("clipIndex").to_number<int64_t>(), 0);
}

}  // namespace
}  // namespace zelmar::store
