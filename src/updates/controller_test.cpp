// The update controller over the real engine, cache and endpoint; the
// swap and re-exec through a helper program built in two versions.
#include "updates/controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "testsupport/log_capture.h"
#include "updates/testing/fixture.h"

namespace zelmar::updates {
namespace {

using testing::Names;
using testing::Offer;
using testing::Reply;
using testing::Stack;

// The controller of one installation, recording what it emits.
class Flow {
 public:
  // Builds cache, engine and controller in that order, since each is handed to the next. The
  // callbacks capture `this`, so a Flow must stay where it was built for as long as its controller
  // or engine can call back.
  explicit Flow(Stack& s, std::function<Error(const Context&)> beforeRestart = {}) : stack(s) {
    cache = s.NewCache();
    Result<std::unique_ptr<SelfEngine>> made = SelfEngine::New(SelfEngineOptions{
        .CurrentVersion = "1.3.0",
        .Platform = std::string(HostPlatform()),
        .Arch = std::string(HostArch()),
        .Provider = cache,
        .Target = s.target,
        .Args = std::vector<std::string>{},
    });
    EXPECT_TRUE(made) << made.error().Message();
    engine = std::move(*made);
    controller = std::make_unique<Controller>(Config{
        .Enabled = true,
        .Request = s.Request(),
        .Engine = engine,
        .Cache = cache,
        .Emit =
            [this](const Snapshot& snap) {
              // Emit runs on whichever thread performs the operation, while the test may be
              // reading from its own.
              std::lock_guard lock(mu);
              emitted.push_back(snap);
            },
        .BeforeRestart = std::move(beforeRestart),
    });
    // Connected last because the callback needs a controller. It looks the pointer up on each
    // report, so a test that swaps in another controller has progress sent to the new one.
    engine->OnProgress([this](const DownloadProgress& p) { controller->Progress(p); });
  }

  // Sorted by revision because Emit runs outside the controller's lock and calls may arrive out of
  // order.
  std::vector<Snapshot> Emitted() {
    std::lock_guard lock(mu);
    std::vector<Snapshot> out = emitted;
    std::sort(out.begin(), out.end(),
              [](const Snapshot& a, const Snapshot& b) { return a.Revision < b.Revision; });
    return out;
  }
  // Runs of the same status collapse into one entry: checking, downloading, downloading, ready
  // gives three. The number of progress reports depends on timing, so tests compare this list
  // instead.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const Snapshot& s : Emitted()) {
      if (out.empty() || out.back() != s.Status) out.push_back(s.Status);
    }
    return out;
  }

  Stack& stack;
  std::shared_ptr<CachedProvider> cache;
  // Shared with the controller's Config, so resetting this pointer alone does not destroy the
  // engine.
  std::shared_ptr<SelfEngine> engine;
  std::unique_ptr<Controller> controller;
  std::mutex mu;
  std::vector<Snapshot> emitted;  // guarded by mu
};

// Binary mode keeps the bytes exact, which matters when the helper executable is read here to be
// published as an artifact.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Staged files lie beside the executable, so a leftover one shows up as an extra name here.
std::vector<std::string> appFolder(const Stack& s) {
  return Names(s.folder / "app");
}

// The config has no engine, cache or callbacks, so a disabled controller must finish every
// operation without them. Comparing whole snapshots also pins Revision at 0: nothing was
// published. Check is a quiet no-op, whereas Defer and Install report that there is nothing to
// install.
TEST(Controller, DisabledDoesNothing) {
  Controller c(Config{.Enabled = false, .Request = {"1.3.0", "linux", "amd64"}});
  Snapshot want{.CurrentVersion = "1.3.0", .Status = "disabled"};
  Outcome out = c.Check(Context::Background());
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Snapshot, want);
  EXPECT_EQ(c.Defer().Err.Message(), "no prepared update");
  EXPECT_EQ(c.Install(Context::Background()).Err.Message(), "no prepared update");
  c.Start(Context::Background());
  EXPECT_EQ(c.GetSnapshot(), want);
}

TEST(Controller, CheckDownloadsVerifiesAndBecomesReady) {
  Stack s;
  Offer offer;
  offer.Artifact = std::string(300000, 'z');
  // Ten pieces with 15 ms between them take at least about 135 ms. That is longer than the
  // endpoint's 100 ms reporting interval, so at least one report falls in the middle of the
  // transfer.
  offer.ArtifactReply = Reply{.ChunkBytes = 30000, .ChunkDelay = std::chrono::milliseconds(15)};
  s.Publish(offer);
  Flow f(s);
  testsupport::LogCapture logs;
  EXPECT_EQ(f.controller->GetSnapshot().Status, "idle");

  Outcome out = f.controller->Check(Context::Background());
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Snapshot.Status, "ready");
  EXPECT_TRUE(out.Snapshot.Ready);
  EXPECT_EQ(out.Snapshot.Version, "1.4.0");
  EXPECT_EQ(out.Snapshot.Total, 300000);
  EXPECT_EQ(out.Snapshot.Written, 300000);
  EXPECT_EQ(f.Statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  std::vector<Snapshot> emitted = f.Emitted();
  // Revisions start at 1 and rise by one per publication, so a lost or repeated emission breaks
  // the match with the index.
  for (size_t i = 0; i < emitted.size(); ++i) EXPECT_EQ(emitted[i].Revision, i + 1);
  EXPECT_GT(emitted.size(), 4u) << "progress while downloading";
  // The returned snapshot is the last one published, not a separate copy with its own revision.
  EXPECT_EQ(out.Snapshot, emitted.back());

  // Staged beside the executable with its permissions; artifact and record cached.
  std::string staged = f.engine->DownloadedPath();
  EXPECT_TRUE(staged.starts_with(s.folder / "app/.staging-zelmar-")) << staged;
  std::ifstream in(staged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), offer.Artifact);
  EXPECT_EQ(std::filesystem::status(staged).permissions(),
            std::filesystem::status(s.target).permissions());
  EXPECT_EQ(Names(f.cache->Dir()), (std::vector<std::string>{"artifact.bin", "pending.json"}));
  std::string lines = logs.Take();
  for (std::string_view line :
       {"msg=\"update: check\" current=1.3.0 deferred=false",
        "msg=\"update: prepare release\" version=1.4.0",
        "msg=\"update: verified release is durably ready\" version=1.4.0"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  }

  // A prepared update is never checked again; late progress changes nothing.
  const int hits = s.server.Hits("/update/manifest.json");
  Outcome again = f.controller->Check(Context::Background());
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(again.Snapshot, out.Snapshot);
  EXPECT_EQ(s.server.Hits("/update/manifest.json"), hits);
  // If this late report were accepted, the snapshot would show 1 of 2 bytes instead of 300000.
  f.controller->Progress(DownloadProgress{.Written = 1, .Total = 2});
  EXPECT_EQ(f.controller->GetSnapshot(), out.Snapshot);

  // The engine takes its staged file with it.
  f.controller.reset();
  // The controller holds a reference to the engine too, so both must be released before the engine
  // is destroyed and removes the staged file.
  f.engine.reset();
  EXPECT_EQ(appFolder(s), std::vector<std::string>{"zelmar"});
}

// The offer has the same version as the installation. The endpoint offers a release only when it
// compares greater, so the flow ends without a downloading status.
TEST(Controller, NothingNewerIsUpToDate) {
  Stack s;
  Offer offer;
  offer.Version = "1.3.0";
  s.Publish(offer);
  Flow f(s);
  Outcome out = f.controller->Check(Context::Background());
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Snapshot.Status, "up-to-date");
  EXPECT_FALSE(out.Snapshot.Ready);
  EXPECT_EQ(f.Statuses(), (std::vector<std::string>{"checking", "up-to-date"}));
}

// The cases fail for different reasons but must end alike: the error is returned, repeated in the
// snapshot and logged, and neither a cache folder nor a staged file remains.
TEST(Controller, FailedDownloadsAndBadArtifactsWipeTheCache) {
  struct Case {
    std::string_view name;
    Offer offer;
    bool bundleTarget;
    std::string want;  // the start of the error
  };
  Offer wrongDigest;
  // A well-formed digest of other content, so the manifest is accepted and the mismatch appears
  // only once the artifact's bytes are compared with it.
  wrongDigest.Sha256 = Sha256Hex("something else");
  Offer missing;
  // The endpoint's error goes on with the artifact's URL and the status. The case compares only
  // the start, as the URL depends on the test server.
  missing.ArtifactReply = Reply{.Status = 404, .Reason = "Not Found", .Body = "gone"};
  Offer signedOffer;
  // Naming a signature is enough to have the release refused; the artifact itself is left as in a
  // good offer.
  signedOffer.Extra = R"(,"signatureAlgo":"ed25519","signature":"c2ln")";
  const Case cases[] = {
      {"digest mismatch", wrongDigest, false,
       "updates: artifact does not match its SHA-256 digest"},
      {"not found", missing, false, "updates: artifact "},
      {"signed release", signedOffer, false, "updates: release is signed"},
      {"bundle target", Offer{}, true, "macOS update must contain the complete .app bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    if (c.bundleTarget) {
      // The path inside an .app folder is what makes this a bundle installation, which the
      // single-file artifact cannot replace.
      s.target = s.folder.write("app/Zelmar.app/Contents/MacOS/zelmar", "#!/bin/sh\n", 0755);
    }
    s.Publish(c.offer);
    Flow f(s);
    testsupport::LogCapture logs;
    Outcome out = f.controller->Check(Context::Background());
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(out.Err.Message().starts_with(c.want)) << out.Err.Message();
    EXPECT_EQ(out.Snapshot.Status, "error");
    EXPECT_EQ(out.Snapshot.Error, out.Err.Message());
    EXPECT_FALSE(out.Snapshot.Ready);
    EXPECT_NE(logs.Take().find("msg=\"update: operation failed\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(f.cache->Dir()));
    f.controller.reset();
    f.engine.reset();
    // Looks beside the target rather than in app, because the bundle case keeps its executable in
    // Contents/MacOS.
    EXPECT_EQ(Names(std::filesystem::path(s.target).parent_path().string()),
              std::vector<std::string>{"zelmar"});
  }
}

// The real engine, but its staged update lies at `staged`: this system's
// engine stages single files, never an application bundle.
class StagedAt final : public Engine {
 public:
  StagedAt(std::shared_ptr<Engine> real, std::string staged)
      : real_(std::move(real)), staged_(std::move(staged)) {}
  Result<std::optional<Release>> Check(const Context& ctx) override { return real_->Check(ctx); }
  Error DownloadAndInstall(const Context& ctx) override { return real_->DownloadAndInstall(ctx); }
  // The one answer that differs. Download and caching run for real, and the controller then
  // validates this path instead of the file the engine staged.
  std::string DownloadedPath() const override { return staged_; }
  Error Restart(const Context& ctx) override { return real_->Restart(ctx); }

 private:
  std::shared_ptr<Engine> real_;
  std::string staged_;
};

// A bundle installation accepts only an .app folder with an executable file at
// Contents/MacOS/zelmar; a plain installation accepts only a single file. The download succeeds in
// each case, so the result depends on validating the staged path alone.
TEST(Controller, StagedUpdateMustMatchTheInstallationsForm) {
  struct Case {
    std::string_view name;
    bool bundleTarget;
    // Lays out the staged update in the test folder; returns its path.
    std::function<std::string(const testsupport::TestFolder&)> stage;
    std::string want;  // the start of the error; empty: ready
  };
  // One message covers three faults in the bundle: the executable is absent, is not a file, or
  // lacks execute permission.
  const std::string noExecutable =
      "macOS update is missing its executable or executable permissions";
  const Case cases[] = {
      {"complete bundle", true,
       [](const auto& d) {
         d.write("staged/Zelmar.app/Contents/MacOS/zelmar", "#!/bin/sh\n", 0755);
         return d / "staged/Zelmar.app";
       },
       ""},
      {"executable reached through a link", true,
       [](const auto& d) {
         std::string real = d.write("staged/real-zelmar", "#!/bin/sh\n", 0700);
         std::filesystem::create_directories(d / "staged/Zelmar.app/Contents/MacOS");
         // The linked file lies outside the bundle and the case still ends ready, so validation
         // must follow the link and judge the file behind it.
         std::filesystem::create_symlink(real, d / "staged/Zelmar.app/Contents/MacOS/zelmar");
         return d / "staged/Zelmar.app";
       },
       ""},
      {"inner executable without execute bits", true,
       [](const auto& d) {
         d.write("staged/Zelmar.app/Contents/MacOS/zelmar", "#!/bin/sh\n", 0644);
         return d / "staged/Zelmar.app";
       },
       noExecutable},
      {"inner executable of another name", true,
       [](const auto& d) {
         // This file has its execute bits, so only its name can cause the refusal.
         d.write("staged/Zelmar.app/Contents/MacOS/other", "#!/bin/sh\n", 0755);
         return d / "staged/Zelmar.app";
       },
       noExecutable},
      {"inner executable is a folder", true,
       [](const auto& d) {
         // Folders normally carry execute bits as well, so testing permissions alone would accept
         // this one; it must also be a regular file.
         std::filesystem::create_directories(d / "staged/Zelmar.app/Contents/MacOS/zelmar");
         return d / "staged/Zelmar.app";
       },
       noExecutable},
      {"bundle folder without .app", true,
       [](const auto& d) {
         d.write("staged/Zelmar/Contents/MacOS/zelmar", "#!/bin/sh\n", 0755);
         return d / "staged/Zelmar";
       },
       "macOS update must contain the complete .app bundle"},
      {"folder for a plain executable", false,
       [](const auto& d) {
         d.write("staged/zelmar/zelmar", "#!/bin/sh\n", 0755);
         return d / "staged/zelmar";
       },
       "update must contain one replacement executable"},
      {"nothing at the staged path", false, [](const auto& d) { return d / "staged/gone"; },
       "staged update unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    if (c.bundleTarget) {
      // Must be set before Flow is built, because the engine's options take the target path in its
      // constructor.
      s.target = s.folder.write("app/Zelmar.app/Contents/MacOS/zelmar", "#!/bin/sh\n", 0755);
    }
    s.Publish(Offer{});
    Flow f(s);
    // Replaces the controller Flow made, keeping its cache and real engine behind StagedAt. Emit
    // is left empty, which Config allows, so this test reads results from the Outcome only.
    f.controller = std::make_unique<Controller>(Config{
        .Enabled = true,
        .Request = s.Request(),
        .Engine = std::make_shared<StagedAt>(f.engine, c.stage(s.folder)),
        .Cache = f.cache,
    });
    Outcome out = f.controller->Check(Context::Background());
    if (c.want.empty()) {
      ASSERT_FALSE(out.Err) << out.Err.Message();
      EXPECT_EQ(out.Snapshot.Status, "ready");
      EXPECT_EQ(Names(f.cache->Dir()), (std::vector<std::string>{"artifact.bin", "pending.json"}));
      continue;
    }
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(out.Err.Message().starts_with(c.want)) << out.Err.Message();
    EXPECT_EQ(out.Snapshot.Status, "error");
    EXPECT_FALSE(out.Snapshot.Ready);
    // The downloaded copy goes with it: a rejected update is never reused.
    EXPECT_FALSE(std::filesystem::exists(f.cache->Dir()));
    EXPECT_FALSE(f.cache->Pending(s.Request()));
  }
}

TEST(Controller, OneOperationAtATime) {
  Stack s;
  Offer offer;
  offer.Artifact = std::string(40000, 'q');
  // Forty pieces 10 ms apart keep the download running for roughly 400 ms, time enough for the
  // three competing calls below.
  offer.ArtifactReply = Reply{.ChunkBytes = 1000, .ChunkDelay = std::chrono::milliseconds(10)};
  s.Publish(offer);
  Flow f(s);
  // With no operation running, Defer gets the lock and fails for want of an update, not because
  // the controller is busy.
  EXPECT_EQ(f.controller->Defer().Err.Message(), "no prepared update");

  std::thread running([&] { EXPECT_FALSE(f.controller->Check(Context::Background()).Err); });
  // Once the status is downloading, the other thread holds the operation lock, so the calls below
  // are certain to meet it while the transfer lasts.
  while (f.controller->GetSnapshot().Status != "downloading") {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three would have different types and could not share one list.
  for (auto op : {+[](Controller& c) { return c.Check(Context::Background()); },
                  +[](Controller& c) { return c.Defer(); },
                  +[](Controller& c) { return c.Install(Context::Background()); }}) {
    Outcome busy = op(*f.controller);
    EXPECT_EQ(busy.Err.Message(), "update operation is already running");
    // A refused call returns the current snapshot and leaves the running operation's status alone.
    EXPECT_EQ(busy.Snapshot.Status, "downloading");
  }
  running.join();
  EXPECT_EQ(f.controller->GetSnapshot().Status, "ready");
}

TEST(Controller, CancellingStopsTheDownloadQuietly) {
  Stack s;
  Offer offer;
  offer.Artifact = std::string(40000, 'q');
  // Forty pieces 20 ms apart make about 800 ms of transfer, so the cancellation lands in the
  // middle of it.
  offer.ArtifactReply = Reply{.ChunkBytes = 1000, .ChunkDelay = std::chrono::milliseconds(20)};
  s.Publish(offer);
  Flow f(s);
  testsupport::LogCapture logs;
  CancelableContext ctx = WithCancel(Context::Background());
  std::thread start([&] { f.controller->Start(ctx.ctx); });
  while (f.controller->GetSnapshot().Status != "downloading") {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ctx.cancel();
  start.join();
  // Cancelling still ends in the error status and wipes the cache; only the log lines are held
  // back.
  EXPECT_EQ(f.controller->GetSnapshot().Status, "error");
  std::string lines = logs.Take();
  EXPECT_EQ(lines.find("update: startup flow failed"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("update: operation failed"), std::string::npos) << lines;
  EXPECT_FALSE(std::filesystem::exists(f.cache->Dir()));
  f.controller.reset();
  f.engine.reset();
  EXPECT_EQ(appFolder(s), std::vector<std::string>{"zelmar"});
}

TEST(Controller, DeferAndFailedInstallsKeepTheUpdateInstallable) {
  Stack s;
  Offer mislabelled;
  // The script answers 1.3.9 while the offer names 1.4.0. Digest and form are in order, so Check
  // succeeds and the contradiction appears only when the restart runs the program.
  mislabelled.Artifact = "#!/bin/sh\necho 1.3.9\n";
  s.Publish(mislabelled);
  Error saveErr = Error::New("store: disk full");
  bool failSave = true;
  int saves = 0;
  // Captures by reference, so the test can change the hook's result between installs. The captured
  // variables are declared before the Flow and therefore outlive it.
  Flow f(s, [&](const Context&) -> Error {
    ++saves;
    return failSave ? saveErr : Error();
  });
  ASSERT_FALSE(f.controller->Check(Context::Background()).Err);

  Outcome deferred = f.controller->Defer();
  ASSERT_FALSE(deferred.Err);
  EXPECT_EQ(deferred.Snapshot.Status, "ready");
  EXPECT_TRUE(deferred.Snapshot.Deferred);
  // The deferral is also written to the cache record, which is what a later launch can read.
  EXPECT_TRUE(f.cache->Pending(s.Request())->Deferred);

  Outcome failed = f.controller->Install(Context::Background());
  EXPECT_EQ(failed.Err.Message(), "save before update: store: disk full");
  EXPECT_TRUE(Is(failed.Err, saveErr));
  EXPECT_EQ(failed.Snapshot.Status, "error");
  EXPECT_TRUE(failed.Snapshot.Ready);
  // Install withdraws the deferral, in the snapshot and in the cache record, even though it then
  // fails. The update stays ready but is no longer marked for the next launch.
  EXPECT_FALSE(failed.Snapshot.Deferred);
  EXPECT_FALSE(f.cache->Pending(s.Request())->Deferred);

  // The staged program calls itself 1.3.9, not 1.4.0: the restart refuses
  // to swap it in and leaves everything in place for another try.
  failSave = false;
  Outcome refused = f.controller->Install(Context::Background());
  EXPECT_EQ(refused.Err.Message(),
            "restart update: updates: staged executable answers \"1.3.9\" (exit status 0) to "
            "--version, want \"1.4.0\"");
  EXPECT_EQ(readAll(s.target), "#!/bin/sh\necho 1.3.0\n");
  EXPECT_TRUE(refused.Snapshot.Ready);
  // The save hook ran for both installs, so it comes before the restart's version check and
  // repeats on every attempt.
  EXPECT_EQ(saves, 2);
  EXPECT_TRUE(std::filesystem::exists(f.engine->DownloadedPath()));
  EXPECT_TRUE(f.cache->Pending(s.Request()));
  // Ready, not the status, decides whether an update can be deferred: the status is error at this
  // point.
  EXPECT_FALSE(f.controller->Defer().Err);
}

// --- The swap and re-exec, through the helper program ----------------------

struct HelperRun {
  std::string out;
  int code = -1;
};

// Waits up to 60 seconds for the helper to end. Output continues across the re-exec, so one run
// can show lines from both versions.
HelperRun runHelper(const std::string& exe, const std::vector<std::string>& args) {
  CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<platform::ProcessOutput> out =
      platform::RunProcessOutput(ctx.ctx, platform::ProcessSpec{.Path = exe, .Args = args});
  EXPECT_TRUE(out) << out.error().Message();
  if (!out) return {};
  // A process that did not exit normally has no exit code of its own and is reported as -1.
  return {out->Stdout, out->Status.Exited ? out->Status.Code : -1};
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = s.folder / "app/helper";
    std::filesystem::create_directories(s.folder / "app");
    // Works on a copy, because the update replaces the executable and the built helper must remain
    // version 1 for the other tests.
    std::filesystem::copy_file(ZELMAR_UPDATES_HELPER_V1, exe);
    // Removes the stack's default program, so that the app folder holds the helper alone and
    // leftovers stand out.
    std::filesystem::remove(s.target);
    s.target = exe;
    Offer offer;
    offer.Version = "2.0.0";
    offer.Path = "/update/helper-2.0.0";
    offer.Artifact = readAll(ZELMAR_UPDATES_HELPER_V2);
    s.Publish(offer);
  }

  // Each run gets the same config folder, which is how a second launch finds the update cached by
  // the first.
  std::vector<std::string> args(std::string_view mode) {
    return {std::string(mode), s.ManifestURL(), s.configDir};
  }

  Stack s;
  std::string exe;
};

TEST_F(SelfUpdate, InstallReplacesTheExecutableAndRunsTheNewVersion) {
  HelperRun run = runHelper(exe, args("install"));
  EXPECT_EQ(run.code, 0);
  // The status line ends with the error text after a space, so a success leaves the space bare
  // before the line break.
  EXPECT_EQ(run.out, "running 1.0.0\nbefore restart\nrunning 2.0.0\nstatus up-to-date \n");
  EXPECT_EQ(runHelper(exe, {"--version"}).out, "2.0.0\n");
  // No staged file is left, and the obsolete cache went with the new run's check.
  EXPECT_EQ(appFolder(s), std::vector<std::string>{"helper"});
  EXPECT_TRUE(Names(s.configDir + "/Zelmar/updates").empty());
}

// The first attempt stops at the save hook, before the executable is touched. The second, in the
// same run, restarts into 2.0.0 from the update already prepared.
TEST_F(SelfUpdate, AFailedSaveLeavesTheUpdateForALaterInstall) {
  HelperRun run = runHelper(exe, args("retry"));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out,
            "running 1.0.0\nbefore restart\nstatus error save before update: store: disk full\n"
            "before restart\nrunning 2.0.0\nstatus up-to-date \n");
  EXPECT_EQ(runHelper(exe, {"--version"}).out, "2.0.0\n");
  EXPECT_EQ(appFolder(s), std::vector<std::string>{"helper"});
}

TEST_F(SelfUpdate, DeferredUpdateInstallsAtTheNextLaunchWithoutTheNetwork) {
  HelperRun run = runHelper(exe, args("defer"));
  EXPECT_EQ(run.out, "running 1.0.0\nstatus ready \n");
  EXPECT_EQ(runHelper(exe, {"--version"}).out, "1.0.0\n");
  // The staged file went with the first process, so only the cached artifact carries the update to
  // the next launch.
  EXPECT_EQ(appFolder(s), std::vector<std::string>{"helper"});

  // The endpoint is gone; the next launch installs from the cache.
  s.server.Serve("/update/manifest.json", Reply{.Status = 500, .Reason = "Down"});
  s.server.Serve("/update/helper-2.0.0", Reply{.Status = 500, .Reason = "Down"});
  // Counted after the first run's download, so an unchanged number proves that the second launch
  // did not fetch the artifact again.
  const int hits = s.server.Hits("/update/helper-2.0.0");
  run = runHelper(exe, args("start"));
  // Only the start is compared: what 2.0.0 prints next depends on a manifest that now answers 500.
  EXPECT_TRUE(run.out.starts_with("running 1.0.0\nbefore restart\nrunning 2.0.0\n")) << run.out;
  EXPECT_EQ(s.server.Hits("/update/helper-2.0.0"), hits);
  EXPECT_EQ(runHelper(exe, {"--version"}).out, "2.0.0\n");
  EXPECT_EQ(appFolder(s), std::vector<std::string>{"helper"});
}

}  // namespace
}  // namespace zelmar::updates
