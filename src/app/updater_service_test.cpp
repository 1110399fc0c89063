// The update service's construction and its operations over a real
// release endpoint on 127.0.0.1.
#include "app/updater_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/events.h"
#include "store/testing/test_store.h"
#include "testsupport/http_server.h"
#include "testsupport/test_folder.h"

namespace zelmar::app {
namespace {

using testsupport::Reply;
using TestServer = testsupport::TestHttpServer;

// Records what the service sends. The lock is needed because the start-up flow emits from its own
// thread while the test reads.
class recordingEmitter final : public Emitter {
 public:
  void Emit(std::string_view name, const json::RawJSON& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, json::RawJSON>> Events() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can go through it without the lock while more events come in.
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json::RawJSON>> events_;  // guarded by mu_
};

// A null `devServer` means the variable is unset and "" that it is set but empty. Only the pointer
// is kept, so the text must outlive the environment; the string literals used here do.
UpdaterEnvironment envWith(std::string origin, const char* devServer, bool insecure) {
  return UpdaterEnvironment{
      .Version = "1.3.0",
      .ServiceOrigin = std::move(origin),
      .InsecureLocal = insecure,
      .Getenv = [devServer](const char* name) -> const char* {
        return std::string_view(name) == "FRONTEND_DEVSERVER_URL" ? devServer : nullptr;
      },
  };
}

// Check on a disabled service succeeds and reports the state, while Install and Defer fail, having
// nothing prepared to act on.
void expectDisabled(const UpdaterService& s) {
  EXPECT_EQ(s.State(), "disabled");
  EXPECT_EQ(s.CurrentVersion(), "1.3.0");
  Result<updates::Snapshot> checked = s.Check();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Status, "disabled");
  EXPECT_EQ(s.Install().error().Message(), "no prepared update");
  EXPECT_EQ(s.Defer().error().Message(), "no prepared update");
}

TEST(UpdaterService, DevelopmentRunsAndUnusableInstallationsAreDisabled) {
  testsupport::TestFolder folder;
  struct Case {
    std::string_view name;
    UpdaterEnvironment env;
    std::string wantErr;  // the start of the error; empty: none
  };
  UpdaterEnvironment missingExe = envWith("https://zelmar.example", nullptr, false);
  missingExe.Executable = folder / "no-such-program";
  missingExe.ConfigDir = folder.path();
  UpdaterEnvironment emptyDev = envWith("https://zelmar.example", "", false);
  // Getting as far as the missing program is the proof: had "" counted as a development run, the
  // service would be disabled without an error. No ConfigDir is needed, because resolving the
  // program fails first.
  emptyDev.Executable = folder / "no-such-program";
  const Case cases[] = {
      {"dev server", envWith("https://zelmar.example", "http://localhost:5173", false), ""},
      {"insecure local", envWith("http://127.0.0.1:8787", nullptr, true), ""},
      {"missing executable", missingExe, "resolve "},
      // An empty FRONTEND_DEVSERVER_URL is no development run.
      {"empty dev server", emptyDev, "resolve "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordingEmitter emitter;
    UpdaterSetup setup = newUpdaterService(&emitter, nullptr, c.env);
    ASSERT_TRUE(setup.Service);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(setup.Err) << setup.Err.Message();
    } else {
      EXPECT_TRUE(setup.Err.Message().starts_with(c.wantErr)) << setup.Err.Message();
    }
    expectDisabled(*setup.Service);
    setup.Service->StartBackground();
    setup.Cancel();
    // The disabled controller was given no emitter, so neither the start-up flow nor Cancel can
    // send anything, even if the flow's thread is still running here.
    EXPECT_TRUE(emitter.Events().empty());
  }
}

TEST(UpdaterService, StartUpCheckPublishesUpdateChanged) {
  TestServer server;
  testsupport::TestFolder folder;
  // The offered version equals the running 1.3.0, so the check ends in "up-to-date" and no
  // download follows.
  server.Serve("/update/manifest.json", Reply{.Body = R"({"stable":{"version":"1.3.0"}})"});
  UpdaterEnvironment env = envWith(server.URL(""), nullptr, false);
  // The target must exist, because the construction resolves its path; a small script is enough.
  env.Executable = folder.script("app/zelmar", "echo 1.3.0");
  env.ConfigDir = folder / "config";
  env.Transport = updates::Transport::kAllowLoopbackHTTP;
  recordingEmitter emitter;
  UpdaterSetup setup = newUpdaterService(&emitter, nullptr, env);
  ASSERT_FALSE(setup.Err) << setup.Err.Message();
  EXPECT_EQ(setup.Service->State(), "idle");

  setup.Service->StartBackground();
  // Waits up to 500 times 10 ms, about five seconds, for the background flow, and stops as soon as
  // the state is reached.
  for (int i = 0; i < 500 && setup.Service->State() != "up-to-date"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(setup.Service->State(), "up-to-date");
  std::vector<std::pair<std::string, json::RawJSON>> events = emitter.Events();
  // One snapshot on the way and one with the result; the last must be the "up-to-date" one.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "update:changed");
    EXPECT_FALSE(CheckEvent(name, payload)) << payload.text;
  }
  EXPECT_NE(events.back().second.text.find(R"("status":"up-to-date")"), std::string::npos);

  // Check runs with the service's token: after Cancel it ends at once.
  setup.Cancel();
  Result<updates::Snapshot> checked = setup.Service->Check();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), ErrCanceled())) << checked.error().Message();
}

class BeforeRestart : public store::test::StoreFixture {};

TEST_F(BeforeRestart, SavesTheOpenProjectAndToleratesNoProjectOrJob) {
  std::function<Error(const Context&)> step = beforeRestart(store.get());
  // No project and no job are no reason to keep the old version.
  EXPECT_FALSE(step(ctx)) << step(ctx).Message();

  Must(store->SetProject(ctx, Project()));
  // Removes a file that SetProject has already written, so finding it again below proves that the
  // step saved and didn't merely return without an error.
  std::filesystem::remove(dir + "/script.json");
  EXPECT_FALSE(step(ctx));
  EXPECT_TRUE(std::filesystem::exists(dir + "/script.json"));

  // A save that fails stops the installation with its cause.
  fs.SetRule([](store::test::Op op, const std::string&) { return op == store::test::Op::kRename; });
  Error err = step(ctx);
  ASSERT_TRUE(err);
  // The project is still open, so the failure must not look like the tolerated "no project" case,
  // which would let the restart go ahead.
  EXPECT_FALSE(Is(err, store::ErrNoProject()));
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  // Lifts the rule, so renames work again for whatever the fixture does afterwards.
  fs.SetRule({});
}

}  // namespace
}  // namespace zelmar::app
