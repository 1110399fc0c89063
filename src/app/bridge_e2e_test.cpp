// Drives the real executable in browser mode over its bridge, as the
// interface does: launch token, session cookie, calls and events.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "shell/testing/client.h"
#include "testsupport/test_folder.h"

namespace zelmar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  boost::json::value value;
  std::string error;
};

struct Event {
  std::string name;
  boost::json::value data;
};

// The application, started in browser mode with its own home folder, and a
// bridge connection to it.
class Running {
 public:
  Running() : home_("zelmar-e2e") {
    std::string urlFile = home_ / "url";
    platform::ProcessSpec cmd;
    cmd.Path = ZELMAR_EXE;
    cmd.Dir = home_.path();
    cmd.Env = std::vector<std::string>{
        "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + (home_ / "config"), "PATH=/usr/bin:/bin",
        "ZELMAR_SHELL=browser", "ZELMAR_SHELL_URL_FILE=" + urlFile};
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    runner_ = std::thread([this, cmd, ctx] {
      (void)platform::RunProcess(ctx, cmd, [this](std::string_view c) { log_.append(c); }, {});
    });
    for (int i = 0; i < 600 && launch_.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(urlFile);
      std::getline(in, launch_);
    }
    if (launch_.empty()) return;
    port_ = static_cast<uint16_t>(std::stoi(launch_.substr(launch_.rfind(':') + 1)));
    std::string cookie = shell::testing::RedeemCookie(port_, launch_);
    client_ = std::make_unique<shell::testing::BridgeClient>(port_, cookie);
  }
  ~Running() {
    if (client_) client_->Close();
    stop_();
    runner_.join();
  }

  bool Connected() const { return client_ && !client_->HandshakeError(); }

  // Calls one operation and keeps the events that arrive before its answer.
  Answer Call(std::string_view service, std::string_view method, boost::json::array args = {}) {
    int id = ++nextID_;
    boost::json::object frame{
        {"t", "call"}, {"id", id}, {"service", service}, {"method", method}, {"args", args}};
    client_->Send(boost::json::serialize(frame));
    for (;;) {
      std::string text = client_->Read();
      if (text.empty()) return {false, {}, "connection closed"};
      boost::json::object f = boost::json::parse(text).as_object();
      if (f["t"] == "event") {
        events.push_back({std::string(f["name"].as_string()), f["data"]});
        continue;
      }
      if (f["id"].to_number<int>() != id) continue;
      if (f["ok"].as_bool()) return {true, f["value"], ""};
      return {false, {}, std::string(f["error"].as_string())};
    }
  }

  std::vector<Event> events;

 private:
  testsupport::TestFolder home_;
  CancelFunc stop_;
  std::thread runner_;
  std::string log_;  // written by the runner thread only
  std::string launch_;
  uint16_t port_ = 0;
  std::unique_ptr<shell::testing::BridgeClient> client_;
  int nextID_ = 0;
};

TEST(BridgeEndToEnd, OperationsAnswerOrRejectWithTheBackEndText) {
  Running app;
  ASSERT_TRUE(app.Connected());
  struct Case {
    std::string_view service, method;
    bool wantOK;
    std::string_view wantError;  // for rejected calls
  };
  const Case cases[] = {
      {"StoreService", "GetProject", false, "store: no project loaded"},
      {"StoreService", "GetScript", true, ""},
      {"StoreService", "GetSnapshot", true, ""},
      {"StoreService", "StartPipeline", false,
       "store: complete source, name, target length and output folder first"},
      {"StoreService", "CancelJob", false, "store: no job is running"},
      {"AppService", "LoadLastProject", true, ""},
      {"AppService", "ActiveRoot", true, ""},
      {"SystemService", "Platform", true, ""},
      {"SystemService", "TranslateTargets", true, ""},
      {"UpdaterService", "State", true, ""},
      {"FFmpegSetupService", "GetSnapshot", true, ""},
      {"AuthService", "GetSession", true, ""},
      {"StoreService", "Nothing", false, "shell: unknown operation StoreService.Nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + std::string(c.method));
    Answer a = app.Call(c.service, c.method);
    EXPECT_EQ(a.ok, c.wantOK) << a.error;
    if (!c.wantOK) {
      EXPECT_EQ(a.error, c.wantError);
    }
  }
  EXPECT_EQ(app.Call("SystemService", "Platform").value, "web");
  EXPECT_EQ(app.Call("SystemService", "TranslateTargets").value.as_array().size(), 13u);
  EXPECT_EQ(app.Call("AppService", "LoadLastProject").value, false);
  EXPECT_EQ(app.Call("UpdaterService", "State").value, "disabled");
}

TEST(BridgeEndToEnd, ChangingOnlyTheTargetWithClipsSendsThreeEventsOfOneRevision) {
  Running app;
  ASSERT_TRUE(app.Connected());
  ASSERT_TRUE(app.Call("StoreService", "NewProject").ok);
  Answer project = app.Call("StoreService", "GetProject");
  ASSERT_TRUE(project.ok) << project.error;
  boost::json::value clip = boost::json::parse(
      R"({"index":0,"startMs":0,"endMs":1000,"segments":[],"status":"pending"})");
  ASSERT_TRUE(app.Call("StoreService", "SetClips", {boost::json::array{clip}}).ok);

  boost::json::object changed = project.value.as_object();
  changed["targetTimeSec"] = 42.5;
  app.events.clear();
  Answer set = app.Call("StoreService", "SetProject", {changed});
  ASSERT_TRUE(set.ok) << set.error;
  // Events sent before the answer arrive before it on the same connection.
  std::vector<std::string> names;
  std::vector<uint64_t> revisions;
  for (const Event& e : app.events) {
    names.push_back(e.name);
    revisions.push_back(e.data.at("revision").to_number<uint64_t>());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"project:updated", "clips:updated", "workflow:updated"}));
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions[0], revisions[1]);
  EXPECT_EQ(revisions[1], revisions[2]);
  EXPECT_EQ(app.Call("StoreService", "GetWorkflow").value.at("splitting").at("stale"), true);
}

}  // namespace
}  // namespace zelmar::app
