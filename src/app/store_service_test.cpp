// StoreService's operations as the bridge calls them, over a real store and
// folder, and the event catalogue against the events the store really sends.
#include "app/store_service.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <thread>

#include "apiclient/auth_service.h"
#include "app/app_service.h"
#include "app/events.h"
#include "store/testing/test_pipeline.h"

namespace zelmar::app {
namespace {

using store::test::Text;

// Adds to the pipeline fixture a way to call operations by name through the service's table, with
// arguments and answers as JSON. The tests thus cover the names, the decoding of arguments and the
// encoding of answers, not just the store behind them.
class Service : public store::test::PipelineFixture {
 protected:
  // The operation `method` called as the bridge calls it, with the JSON
  // forms of `args`.
  template <class... A>
  Result<json::RawJSON> Call(std::string_view method, const A&... args) {
    // Built anew for each call, from the store the fixture holds at that moment.
    shell::Service service = StoreService(store.get());
    // An unknown name gives a failed result, so a misspelt operation shows up as a test failure
    // instead of reading past the table.
    auto op = service.Operations.find(method);
    if (op == service.Operations.end()) return Fail(Error::New("no operation"));
    // The fold appends the arguments from left to right, the order in which the operation takes
    // them. Without arguments the array stays empty.
    shell::Args array;
    (array.push_back(boost::json::parse(json::Encode(args))), ...);
    return op->second(ctx, array);
  }
  // The same for an operation without a value.
  template <class... A>
  Error Do(std::string_view method, const A&... args) {
    Result<json::RawJSON> r = Call(method, args...);
    if (!r) return r.error();
    // An operation without a value answers with empty text, not with "null". EXPECT is needed here
    // because ASSERT returns void, which a function returning Error cannot do.
    EXPECT_EQ(r->text, "");
    return Error();
  }
};

// Runs each logged operation once and compares its line in full. The result of the call is
// ignored, because the line is due even when the store refuses the request.
TEST_F(Service, ChangesAndJobControlsLogTheirLine) {
  store::test::LogCapture logs;
  model::ProjectData project = Project(video);
  project.Name = "My talk";
  struct Case {
    std::string_view name;
    std::function<Error()> call;
    std::string line;  // the whole line after the time
  };
  // Values with a space are quoted in the log, hence name="My talk" beside a bare stage=Rendering.
  // Clip index 4 is asked for after the clip list was set to empty, which the line does not depend
  // on.
  const Case cases[] = {
      {"SetProject", [&] { return Do("SetProject", project); },
       "level=INFO msg=\"service: SetProject\" name=\"My talk\" outputDir=" + dir},
      {"RelocateSource", [&] { return Do("RelocateSource", video); },
       "level=INFO msg=\"service: RelocateSource\" path=" + video},
      {"SetScript", [&] { return Do("SetScript", transcriber->script); },
       "level=INFO msg=\"service: SetScript\" segments=3 cleaned=false"},
      {"SetClips", [&] { return Do("SetClips", json::List<model::Clip>::Empty()); },
       "level=INFO msg=\"service: SetClips\" count=0"},
      {"StartStage", [&] { return Do("StartStage", std::string("Rendering")); },
       "level=INFO msg=\"service: StartStage\" stage=Rendering"},
      {"StartRenderClip", [&] { return Do("StartRenderClip", int64_t{4}); },
       "level=INFO msg=\"service: StartRenderClip\" clipIndex=4"},
      {"CancelJob", [&] { return Do("CancelJob"); }, "level=INFO msg=\"service: CancelJob\""},
      {"LoadProject", [&] { return Do("LoadProject", dir); },
       "level=INFO msg=\"service: LoadProject\" dir=" + dir},
      {"OpenProject", [&] { return Do("OpenProject", dir + "/project.json"); },
       "level=INFO msg=\"service: OpenProject\" path=" + dir + "/project.json"},
      {"Reset", [&] { return Do("Reset"); }, "level=INFO msg=\"service: Reset\""},
      {"NewProject", [&] { return Do("NewProject"); }, "level=INFO msg=\"service: NewProject\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks where this case begins, so that lines of earlier cases are not counted again.
    size_t before = logs.Lines().size();
    c.call().IgnoreError();
    std::vector<std::string> lines = logs.Lines();
    std::vector<std::string> service;
    for (size_t i = before; i < lines.size(); ++i) {
      // The store may log lines of its own during the call; only those of the service are
      // compared.
      if (lines[i].find("msg=\"service: ") != std::string::npos) service.push_back(lines[i]);
    }
    ASSERT_EQ(service.size(), 1u);
    std::string line = service[0];
    // Cuts the varying time off the front: the search finds the space before "level=", and one
    // further is the "l". If nothing were found, npos + 1 wraps to 0, the whole line would stay
    // and the comparison would fail.
    line = line.substr(line.find(" level=") + 1);
    EXPECT_EQ(line, c.line + "\n");
  }
}

// Compares each read through the table with the store's direct answer in encoded form, then makes
// an edit, a save and a pipeline run, and expects no service line from any of it.
TEST_F(Service, ReadsAndOtherCallsForwardWithoutLogging) {
  store::test::LogCapture logs;
  // With no project open the two reads differ: GetProject fails with an error that is still
  // recognisable through the bridge, while GetScript answers with an empty script.
  EXPECT_TRUE(Is(Call("GetProject").error(), store::ErrNoProject()));
  EXPECT_EQ(Call("GetScript").value().text, json::Encode(model::Script{}));
  WithClips();
  EXPECT_EQ(Call("GetProject").value().text, json::Encode(store->GetProject(ctx).value()));
  EXPECT_EQ(Call("GetScript").value().text, json::Encode(store->GetScript(ctx).value()));
  EXPECT_EQ(Call("GetClips").value().text, json::Encode(store->GetClips(ctx).value()));
  EXPECT_EQ(Call("GetSnapshot").value().text, json::Encode(Snapshot()));
  EXPECT_EQ(Call("GetWorkflow").value().text, json::Encode(Snapshot().Workflow));

  model::Clip clip = Snapshot().Clips[0];
  // Moves the end of clip 0 one second earlier and keeps its start and segments, so the changed
  // end alone shows that the edit arrived.
  Must(Do("UpdateClipContent", int64_t{0},
          model::ClipEdit{clip.StartMs, clip.EndMs - 1000, clip.Segments}));
  EXPECT_EQ(Snapshot().Clips[0].EndMs, clip.EndMs - 1000);
  Must(Do("SaveAll"));

  Result<json::RawJSON> started = Call("StartPipeline");
  ASSERT_TRUE(started) << started.error().Message();
  std::string run;
  // An Error counts as true when it holds a failure, so ASSERT_FALSE means that the run's identity
  // was decoded.
  ASSERT_FALSE(json::Decode(started->text, run));
  EXPECT_EQ(Snapshot().Workflow.RunID, run);
  // The run must have ended before AdvancePipeline is called below, or its identity would not yet
  // be obsolete.
  ASSERT_TRUE(events->WaitTerminal());
  std::string job = Snapshot().Workflow.JobID;
  // Rendering is the last stage: the run is over, its identity obsolete.
  EXPECT_EQ(Do("AdvancePipeline", run, job).Message(), "store: obsolete pipeline run");
  EXPECT_EQ(logs.Count("msg=\"service: "), 0);
}

TEST_F(Service, StartRenderClipWithANegativeIndexRendersEveryClip) {
  WithClips();
  Must(Do("StartRenderClip", int64_t{-1}));
  model::WorkflowState w = Snapshot().Workflow;
  EXPECT_EQ(w.Stage, model::kStageRendering);
  EXPECT_EQ(w.Mode, model::kModeManual);
  // The state keeps the -1 that was asked for; it is not replaced by the index of a clip being
  // rendered.
  EXPECT_EQ(w.ClipIndex, -1);
  // Waits for this very job, since the list of rendered clips is complete only once it has ended.
  ASSERT_TRUE(events->WaitTerminal(w.JobID));
  EXPECT_EQ(renderer->Rendered(), (std::vector<int64_t>{0, 1, 2}));
  for (const model::Clip& c : Snapshot().Clips) EXPECT_EQ(c.Status, model::kClipDone);
}

// The last project is restored once per process: whoever asks later gets
// the kept answer and nothing is loaded again.
TEST_F(Service, LastProjectIsRestoredOnceWhoeverAsks) {
  Must(store->NewProject(ctx));
  // Read before Rebuild, as the expected folder must come from the earlier store.
  std::string restored = store->GetProject(ctx).value().OutputDir;
  Rebuild();  // a new process over the same configuration folder
  store::test::LogCapture logs;
  ProjectLoader loader(store.get());
  AppService app(&loader, rootOf(store.get()));
  // Sized up front and never resized, so the references given to the threads stay valid. Each
  // thread writes its own element, which needs no lock.
  std::vector<Result<bool>> concurrent(3);
  {
    std::vector<std::thread> callers;
    for (Result<bool>& r : concurrent) {
      callers.emplace_back([&r, &loader] { r = loader.load(Context::Background()); });
    }
    // Joining makes the results complete before they are read, and a thread still joinable when
    // destroyed would end the process.
    for (std::thread& t : callers) t.join();
  }
  for (const Result<bool>& r : concurrent) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(app.ActiveRoot(), restored);
  // With the project closed, a second load could be noticed: the answers below stay true, yet the
  // store must still report that no project is open.
  Must(store->Reset(ctx));
  // Asked again after the project was closed: the same answer, no new load.
  for (int i = 0; i < 2; ++i) {
    Result<bool> again = app.LoadLastProject();
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
  }
  EXPECT_TRUE(Is(store->GetProject(ctx).error(), store::ErrNoProject()));
  EXPECT_EQ(app.ActiveRoot(), "");
  // Three concurrent and two later requests make five in all, and just one of them may have led to
  // a load.
  EXPECT_EQ(logs.Count("msg=\"startup: last project restore complete\" loaded=true"), 1);
  EXPECT_EQ(logs.Count("startup: restoring last project failed"), 0);
}

TEST_F(Service, FailedRestoreIsLoggedOnceAndAnsweredEveryTime) {
  // A folder where the pointer file must be makes the restore fail.
  std::string pointer = store::test::PointerFile(config);
  // The file has to go first, because create_directories fails where a regular file already has
  // that name.
  std::filesystem::remove(pointer);
  std::filesystem::create_directories(pointer);
  Rebuild();
  store::test::LogCapture logs;
  ProjectLoader loader(store.get());
  AppService app(&loader, rootOf(store.get()));
  // The first request goes to the loader and the second through AppService. Equal messages and a
  // single error line show that both share one kept failure.
  Result<bool> first = loader.load(ctx);
  ASSERT_FALSE(first);
  Result<bool> second = app.LoadLastProject();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), first.error().Message());
  EXPECT_TRUE(first.error().Message().starts_with("store: ")) << first.error().Message();
  EXPECT_EQ(logs.Count("level=ERROR msg=\"startup: restoring last project failed; starting fresh\" "
                       "err="),
            1);
  EXPECT_EQ(logs.Count("startup: last project restore complete"), 0);
  EXPECT_EQ(app.ActiveRoot(), "");
}

// The session-change handler of start-up over a real store: signing out
// while a stage runs asks the job to stop before "auth:changed" goes out; a
// change that keeps a user leaves the job alone.
TEST_F(Service, SigningOutWhileAStageRunsCancelsTheJobFirst) {
  WithClips();
  // Holds the renderer at clip 0, so that the job is still running when the session changes.
  renderer->blockOn = 0;
  store::test::LogCapture logs;
  std::vector<int> cancelRequestsAtAuthChanged;
  // Notes, at the moment "auth:changed" goes out, how many cancel requests have been logged so
  // far. That turns the order of the two steps into a number that can be compared.
  events->SetHook([&](std::string_view name, const boost::json::value&) {
    if (name == "auth:changed") {
      cancelRequestsAtAuthChanged.push_back(logs.Count("msg=\"store: cancel requested\""));
    }
  });
  auto onChange = apiclient::PublishSessionChanges(
      events.get(), [this] { store->CancelJob(Context::Background()).IgnoreError(); });
  Must(store->StartStage(ctx, "rendering"));
  std::string job = Snapshot().Workflow.JobID;
  // The stage counts as running only once the renderer has really started; a sign-out before that
  // would test something else.
  ASSERT_TRUE(renderer->started->Wait(ctx));

  wire::SessionInfo signedIn;
  signedIn.Username = "ada";
  signedIn.Revision = 1;
  // A session with a user name leads to no cancel request, so the hook notes 0 and the stage goes
  // on working.
  onChange(signedIn);
  EXPECT_EQ(Snapshot().Workflow.Phase, model::kPhaseWorking);
  wire::SessionInfo signedOut;
  signedOut.Revision = 2;
  // No user name is set this time, which means signed out. The cancel request comes first, so the
  // hook notes 1.
  onChange(signedOut);
  ASSERT_TRUE(events->WaitTerminal(job));
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  events->SetHook(nullptr);
  EXPECT_EQ(cancelRequestsAtAuthChanged, (std::vector<int>{0, 1}));
  EXPECT_EQ(LastTerminal().name, "job:cancelled");
}

TEST(Events, CatalogueInRegistrationOrder) {
  std::vector<std::string_view> names;
  // Iterates by reference, because FindEvent must return the address of the catalogue's own entry;
  // a copy would have another address.
  for (const EventSpec& e : kEvents) {
    names.push_back(e.Name);
    EXPECT_EQ(FindEvent(e.Name), &e);
    EXPECT_FALSE(e.PayloadType.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "update:changed", "tool:ffmpeg", "auth:changed", "project:updated",
                       "script:updated", "clips:updated", "job:progress", "job:done",
                       "job:cancelled", "job:error", "workflow:updated"}));
  EXPECT_EQ(FindEvent("job:started"), nullptr);
  // True means that an error came back: a name outside the catalogue is refused before its payload
  // is looked at.
  EXPECT_TRUE(CheckEvent("job:started", json::RawJSON{"{}"}));
}

TEST(Events, ChecksTellPayloadsApart) {
  struct Case {
    std::string_view event;
    std::string payload;
    bool ok;
  };
  // The check asks for missing members and does not mind extra ones. JobProgress therefore passes
  // as the record of job:done, while JobTerminal fails as job:progress for lack of members. Other
  // rows fail on a wrong type, such as the text "one" for a revision, or on an array where an
  // object is due.
  const Case cases[] = {
      {"job:done", json::Encode(model::JobTerminal{"rendering", "a", "b"}), true},
      {"job:done", json::Encode(model::JobProgress{}), true},    // carries the terminal's members
      {"job:error", json::Encode(model::JobTerminal{}), false},  // no message
      {"job:progress", json::Encode(model::JobTerminal{}), false},
      {"update:changed",
       json::Encode(updates::Snapshot{1, "1.3.0", "", "idle", 0, 0, false, false, ""}), true},
      {"update:changed", R"({"revision":"one"})", false},
      {"auth:changed", json::Encode(wire::SessionInfo{}), true},
      {"tool:ffmpeg", json::Encode(model::ToolchainSnapshot{}), true},
      {"workflow:updated", "[]", false},
      {"clips:updated", R"({"revision":3,"data":[{"index":"x"}]})", false},
  };
  for (const Case& c : cases) {
    // The payload is part of the trace because several rows share one event name.
    SCOPED_TRACE(std::string(c.event) + " " + c.payload);
    EXPECT_EQ(CheckEvent(c.event, json::RawJSON{c.payload}).Ok(), c.ok);
  }
}

// Every event a whole automatic run sends is in the catalogue with its record.
TEST_F(Service, StoreEventsMatchTheCatalogue) {
  Ready();
  Result<json::RawJSON> run = Call("StartPipeline");
  ASSERT_TRUE(run);
  ASSERT_TRUE(events->WaitCount("job:done", 1));
  // This is the step that asks for a cancel, and the set below expects "job:cancelled" to have
  // been sent.
  Must(Do("CancelJob"));
  Must(Do("StartStage", std::string("splitting")));
  // The count covers the whole test, so 2 means the first stage of the run and this splitting
  // stage.
  ASSERT_TRUE(events->WaitCount("job:done", 2));
  // With the prober failing, the extraction stage ends in "job:error", the last kind of ending
  // still needed.
  prober->fail = Error::New("probe: gone");
  Must(Do("StartStage", std::string("extraction")));
  ASSERT_TRUE(events->WaitCount("job:error", 1));
  std::set<std::string> seen;
  for (const store::test::Parsed& e : events->All()) {
    SCOPED_TRACE(e.name);
    seen.insert(e.name);
    // The recorded events hold parsed data, which is turned back into text because CheckEvent
    // decodes the raw form.
    Error err = CheckEvent(e.name, json::RawJSON{boost::json::serialize(e.data)});
    EXPECT_FALSE(err) << err.Message();
  }
  // Eight of the eleven catalogue names are expected. The store does not send the other three
  // here: "update:changed", "tool:ffmpeg" and "auth:changed".
  EXPECT_EQ(seen, (std::set<std::string>{"project:updated", "script:updated", "clips:updated",
                                         "workflow:updated", "job:progress", "job:done",
                                         "job:cancelled", "job:error"}));
}

}  // namespace
}  // namespace zelmar::app
