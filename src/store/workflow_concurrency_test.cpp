// The workflow engine under races: launches against cancellation,
// acknowledgements against cancellation, progress from the renderer's own
// threads. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <map>

#include "store/testing/test_pipeline.h"

namespace zelmar::store {
namespace {

using test::Parsed;
using test::Text;

class WorkflowRaces : public test::PipelineFixture {
 protected:
  // Every job seen got one terminal event after its progress, or, when it
  // was presented and then cancelled, "job:done" followed by "job:cancelled".
  void ExpectEveryJobEnded() {
    std::vector<Parsed> all;
    std::map<std::string, std::vector<std::string>> terminals;
    // A job's terminal event may still be on its way when the phase has
    // already left "working" (and a presented job that was cancelled counts
    // twice among the terminals), so wait a while for the last ones.
    for (int attempt = 0; attempt < 5000; ++attempt) {
      all = events->All();
      terminals.clear();
      for (const Parsed& e : all) {
        if (e.name == "job:progress") terminals[Text(e.data, "jobID")];
        if (test::EventLog::IsTerminal(e.name)) terminals[Text(e.data, "jobID")].push_back(e.name);
      }
      bool waiting = false;
      for (const auto& [job, names] : terminals) waiting = waiting || names.empty();
      if (!waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& [job, names] : terminals) {
      SCOPED_TRACE(job);
      ASSERT_FALSE(names.empty());
      if (names.size() == 2) {
        EXPECT_EQ(names[0], "job:done");
        EXPECT_EQ(names[1], "job:cancelled");
      } else {
        ASSERT_EQ(names.size(), 1u);
      }
      // Progress never follows the first terminal event.
      bool ended = false;
      for (const Parsed& e : all) {
        if (!e.data.is_object() || !e.data.as_object().contains("jobID")) continue;
        if (Text(e.data, "jobID") != job) continue;
        if (test::EventLog::IsTerminal(e.name)) ended = true;
        if (e.name == "job:progress") {
          EXPECT_FALSE(ended);
        }
      }
    }
  }

  void WaitNotWorking() {
    for (int i = 0; i < 4000; ++i) {
      model::WorkflowState w = Snapshot().Workflow;
      if (w.Phase != model::kPhaseWorking && Terminals() >= started) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the store stayed busy";
  }

  size_t started = 0;  // jobs the test knows were launched
};

TEST_F(WorkflowRaces, LaunchAgainstCancel) {
  Ready();
  Must(store->SetScript(ctx, transcriber->script));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::atomic<bool> launched{false};
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
      for (int k = 0; k < 2000; ++k) {
        if (!store->CancelJob(ctx)) {
          cancelled = true;
          return;
        }
        if (launched.load() && Snapshot().Workflow.Phase != model::kPhaseWorking) return;
        std::this_thread::yield();
      }
    });
    Error err = store->StartStage(ctx, "splitting");
    EXPECT_FALSE(err) << err.Message();
    if (!err) ++started;
    launched = true;
    canceller.join();
    WaitNotWorking();
    model::WorkflowState w = Snapshot().Workflow;
    EXPECT_TRUE(w.Phase == model::kPhaseCancelled || w.Phase == model::kPhaseIdle) << w.Phase;
    EXPECT_EQ(w.Mode, model::kModeIdle);
    // A cancellation that found the job running ends it as cancelled, also
    // when the body had already returned.
    if (cancelled) {
      EXPECT_EQ(w.Phase, model::kPhaseCancelled);
      EXPECT_EQ(LastTerminal().name, "job:cancelled");
    }
  }
  ExpectEveryJobEnded();
  Must(store->SetScript(ctx, transcriber->script));  // not busy
}

TEST_F(WorkflowRaces, AcknowledgementAgainstCancel) {
  Ready();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Extraction needs work again: the translation target changed.
    if (i > 0) {
      model::ProjectData p = Project(video);
      p.TargetTimeSec = 20;
      p.TranslateTo = i % 2 ? "de" : "";
      Must(store->SetProject(ctx, p));
      ASSERT_TRUE(Snapshot().Workflow.Extraction.Stale);
    }
    size_t done = events->Count("job:done");
    Result<std::string> run = store->StartPipeline(ctx);
    ASSERT_TRUE(run) << run.error().Message();
    ++started;
    ASSERT_TRUE(events->WaitCount("job:done", done + 1));
    WaitNotWorking();
    std::string job = Snapshot().Workflow.JobID;

    Error ackErr;
    std::thread ack([&] { ackErr = store->AdvancePipeline(ctx, *run, job); });
    Error cancelErr = store->CancelJob(ctx);
    ack.join();
    if (!ackErr && Snapshot().Workflow.JobID != job) ++started;
    // The run is presenting or working all along, so the cancellation
    // always finds something to end.
    EXPECT_FALSE(cancelErr) << cancelErr.Message();
    if (ackErr) {
      EXPECT_TRUE(ackErr.Message() == "store: obsolete pipeline acknowledgement" ||
                  ackErr.Message() == "store: obsolete pipeline run")
          << ackErr.Message();
    }
    WaitNotWorking();
    model::WorkflowState w = Snapshot().Workflow;
    EXPECT_EQ(w.Phase, model::kPhaseCancelled);
    EXPECT_EQ(w.Mode, model::kModeIdle);
    EXPECT_EQ(w.RunID, "");
  }
  ExpectEveryJobEnded();
}

TEST_F(WorkflowRaces, CancelJustAfterTheEndRecordWaitsForTheTerminalEvent) {
  Ready();
  std::thread canceller;
  std::atomic<bool> fired{false};
  // The moment the end of the job is recorded, a cancellation is on its way
  // and given time to overtake the job's terminal event.
  events->SetHook([&](std::string_view name, const boost::json::value& data) {
    if (name != "workflow:updated" || Text(data.at("data"), "phase") != model::kPhasePresenting ||
        fired.exchange(true)) {
      return;
    }
    canceller = std::thread([this] { Must(store->CancelJob(ctx)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ASSERT_TRUE(store->StartPipeline(ctx));
  ASSERT_TRUE(events->WaitCount("job:cancelled", 1));
  canceller.join();
  events->SetHook(nullptr);
  EXPECT_EQ(events->Count("job:done"), 1u);
  EXPECT_EQ(Snapshot().Workflow.Phase, model::kPhaseCancelled);
  ExpectEveryJobEnded();
}

TEST_F(WorkflowRaces, ProgressFromTheRenderersThreads) {
  WithClips();
  renderer->threaded = true;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      store->GetWorkflow(ctx).IgnoreError();
      store->GetClips(ctx).IgnoreError();
    }
  });
  for (int i = 0; i < 3; ++i) {
    std::string job = RunStage("rendering");
    EXPECT_EQ(LastTerminal().name, "job:done");
    test::ExpectJobEvents(events->All(), job, "job:done", model::kPhaseIdle);
  }
  stop = true;
  reader.join();
  ExpectEveryJobEnded();
}

}  // namespace
}  // namespace zelmar::store
