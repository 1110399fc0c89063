// Drives the real executable in browser mode over its bridge, as the
// interface does: launch token, session cookie, calls and events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/sessions.h"
#include "app/build_settings.h"
#include "base/context.h"
#include "platform/process.h"
#include "shell/testing/client.h"
#include "shell/testing/hostile_requests.h"
#include "shell/testing/inspector.h"
#include "shell/testing/xserver.h"
#include "testsupport/processes.h"
#include "testsupport/secret_service.h"
#include "testsupport/session_bus.h"
#include "testsupport/speech_service.h"
#include "testsupport/test_folder.h"

#ifdef XVFB_PROGRAM
// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Names this file uses for its own.
#undef Success
#undef Status
#endif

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

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

// The executable under test: the installed one when the package check names
// it, else the one of this build.
std::string Executable() {
  const char* installed = std::getenv("ZELMAR_INSTALLED_EXE");
  return installed && *installed ? installed : ZELMAR_EXE;
}

// Where the application shows its interface: browser mode, or window mode
// on the given X display. In window mode the URL file's own token lets the
// test join the window's session.
struct Shows {
  std::string display;                // empty: browser mode
  std::vector<std::string> env = {};  // more of the application's environment
};

// The application, started with its own home folder, and a bridge
// connection to it. Its PATH is a folder of its own in front of the
// system's, where a test puts the programs a user would answer (the dialog).
class Running {
 public:
  explicit Running(Shows shows = {}) : home_("zelmar-e2e") {
    fs::create_directories(home_ / "bin");
    std::string urlFile = home_ / "url";
    platform::ProcessSpec cmd;
    cmd.Path = Executable();
    cmd.Dir = home_.path();
    cmd.Env = std::vector<std::string>{
        "HOME=" + home_.path(), "XDG_CONFIG_HOME=" + (home_ / "config"),
        "PATH=" + (home_ / "bin") + ":/usr/bin:/bin", "ZELMAR_SHELL_URL_FILE=" + urlFile,
        // Never the user's bus, nor one autolaunched on the test's display.
        testsupport::NoSessionBus(home_.path())};
    if (shows.display.empty()) {
      cmd.Env->push_back("ZELMAR_SHELL=browser");
    } else {
      // Root in a container: WebKit's web process runs without a sandbox of
      // its own. GTK and WebKit keep caches until exit that are not ours.
      cmd.Env->insert(cmd.Env->end(),
                      {"ZELMAR_SHELL=window", "DISPLAY=" + shows.display, "GDK_BACKEND=x11",
                       "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                       "WEBKIT_DISABLE_COMPOSITING_MODE=1", "ASAN_OPTIONS=detect_leaks=0"});
    }
    // An entry of the test's own replaces the one above.
    for (const std::string& entry : shows.env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(*cmd.Env, [&](const std::string& e) { return e.starts_with(name); });
      cmd.Env->push_back(entry);
    }
    cmd.Started = [this](pid_t pid) { pid_.store(pid); };
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    runner_ = std::thread([this, cmd, ctx] {
      Result<platform::ExitStatus> r =
          platform::RunProcess(ctx, cmd, [this](std::string_view c) { log_.append(c); }, {});
      if (r) status_ = *r;
      ended_.store(true);
    });
    for (int i = 0; i < 600 && launch_.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(urlFile);
      std::getline(in, launch_);
    }
    if (launch_.empty()) return;
    port_ = static_cast<uint16_t>(std::stoi(launch_.substr(launch_.rfind(':') + 1)));
    cookie_ = shell::testing::RedeemCookie(port_, launch_);
    client_ = std::make_unique<shell::testing::BridgeClient>(port_, cookie_);
  }
  ~Running() {
    if (client_) client_->Close();
    stop_();
    if (runner_.joinable()) runner_.join();
  }

  bool Connected() const { return client_ && !client_->HandshakeError(); }
  uint16_t port() const { return port_; }
  const std::string& cookie() const { return cookie_; }
  // Sends a frame as it stands.
  void SendRaw(const std::string& frame) { client_->Send(frame); }
  const testsupport::TestFolder& home() const { return home_; }

  // Sends one call frame and returns its id.
  int Send(std::string_view service, std::string_view method, boost::json::array args = {}) {
    int id = ++nextID_;
    boost::json::object frame{
        {"t", "call"}, {"id", id}, {"service", service}, {"method", method}, {"args", args}};
    client_->Send(boost::json::serialize(frame));
    return id;
  }
  void Cancel(int id) {
    client_->Send(boost::json::serialize(boost::json::object{{"t", "cancel"}, {"id", id}}));
  }
  // Reads until the answer to `id`, keeping the events and the answers to
  // other calls that arrive first.
  Answer Await(int id) {
    for (;;) {
      if (auto kept = answers_.find(id); kept != answers_.end()) {
        Answer a = std::move(kept->second);
        answers_.erase(kept);
        return a;
      }
      std::string text = client_->Read();
      if (text.empty()) return {false, {}, Ended()};
      boost::json::object f = boost::json::parse(text).as_object();
      if (f["t"] == "event") {
        events.push_back({std::string(f["name"].as_string()), f["data"]});
        continue;
      }
      answers_[f["id"].to_number<int>()] =
          f["ok"].as_bool() ? Answer{true, f["value"], ""}
                            : Answer{false, {}, std::string(f["error"].as_string())};
    }
  }
  // Why a read came back empty.
  std::string Ended() const {
    return client_->TimedOut()
               ? "no frame within " +
                     std::to_string(shell::testing::BridgeClient::kReadLimit.count()) + " s"
               : "connection closed";
  }
  // Calls one operation and keeps the events that arrive before its answer.
  Answer Call(std::string_view service, std::string_view method, boost::json::array args = {}) {
    return Await(Send(service, method, std::move(args)));
  }

  // Waits for the start-up discovery to find the system's FFmpeg.
  bool ToolchainReady() {
    return WaitFor([&] {
      Answer a = Call("FFmpegSetupService", "GetSnapshot");
      return a.ok && a.value.at("status").at("ready").as_bool();
    });
  }

  // Reads frames until an event (kept or new) satisfies `match`.
  bool WaitEvent(const std::function<bool(const Event&)>& match) {
    size_t seen = 0;
    for (;;) {
      for (; seen < events.size(); ++seen) {
        if (match(events[seen])) return true;
      }
      std::string text = client_->Read();
      if (text.empty()) {
        ADD_FAILURE() << "waiting for an event: " << Ended();
        return false;
      }
      boost::json::object f = boost::json::parse(text).as_object();
      if (f["t"] == "event") events.push_back({std::string(f["name"].as_string()), f["data"]});
    }
  }

  // Asks the process to quit as the system does and waits for it; the
  // answer is everything it logged.
  std::string Terminate() {
    ::kill(pid_.load(), SIGTERM);
    if (!WaitFor([&] { return ended_.load(); }, 60s)) {
      ADD_FAILURE() << "the application did not end within 60 s of SIGTERM";
      stop_();
    }
    runner_.join();
    return log_;
  }
  const platform::ExitStatus& status() const { return status_; }
  // What it logged so far; complete once it has ended.
  const std::string& log() const { return log_; }

  std::vector<Event> events;

 private:
  testsupport::TestFolder home_;
  CancelFunc stop_;
  std::thread runner_;
  std::atomic<pid_t> pid_ = -1;
  std::atomic<bool> ended_ = false;
  std::string log_;  // written by the runner thread only
  platform::ExitStatus status_;
  std::string launch_;
  uint16_t port_ = 0;
  std::string cookie_;
  std::unique_ptr<shell::testing::BridgeClient> client_;
  int nextID_ = 0;
  std::map<int, Answer> answers_;  // answers not awaited yet
};

// Makes a small real video (and its audio) with FFmpeg.
std::string MakeVideo(const fs::path& path, int seconds) {
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
      "sine=frequency=440:sample_rate=16000 -t " +
      std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest " + path.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// One operation with its arguments and what it must answer: success, or a
// rejection whose text is `text` exactly (kRejects) or begins with it
// (kRejectsWith).
enum class Want { kAnswers, kRejects, kRejectsWith };
struct OperationCase {
  std::string_view service, method, args;
  Want want;
  std::string text = {};
};

void CheckOperations(Running& app, const std::vector<OperationCase>& cases) {
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + std::string(c.method) + std::string(c.args));
    Answer a = app.Call(c.service, c.method, boost::json::parse(c.args).as_array());
    switch (c.want) {
      case Want::kAnswers:
        EXPECT_TRUE(a.ok) << a.error;
        break;
      case Want::kRejects:
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.text);
        break;
      case Want::kRejectsWith:
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.error.starts_with(c.text)) << a.error;
        break;
    }
  }
}

TEST(BridgeEndToEnd, EveryOperationAnswersOrRejectsWithTheBackEndText) {
  Running app;
  ASSERT_TRUE(app.Connected());
  const fs::path video = MakeVideo(app.home() / "source.mp4", 2);
  const fs::path out = app.home() / "out";
  fs::create_directories(out);
  const fs::path image = app.home() / "banner.png";
  ASSERT_EQ(
      std::system(
          ("ffmpeg -v error -f lavfi -i color=red:size=8x8 -frames:v 1 " + image.string()).c_str()),
      0);
  // The user's answer to every open dialog: the video, or the output folder
  // when a folder is asked for.
  {
    std::ofstream zenity(app.home() / "bin/zenity");
    zenity << "#!/bin/sh\ncase \"$*\" in *--directory*) echo " << out.string() << " ;; *) echo "
           << video.string() << " ;; esac\n";
  }
  fs::permissions(app.home() / "bin/zenity", fs::perms::owner_all);
  const std::string q = "\"" + video.string() + "\"";

  // Without a project.
  CheckOperations(
      app,
      {
          {"StoreService", "GetSnapshot", "[]", Want::kAnswers},
          {"StoreService", "GetProject", "[]", Want::kRejects, "store: no project loaded"},
          {"StoreService", "GetScript", "[]", Want::kAnswers},
          {"StoreService", "GetClips", "[]", Want::kAnswers},
          {"StoreService", "GetWorkflow", "[]", Want::kAnswers},
          {"StoreService", "UpdateClipContent", R"([0,{"startMs":0,"endMs":1000,"segments":[]}])",
           Want::kRejects, "store: clip not found"},
          {"StoreService", "SaveAll", "[]", Want::kRejects, "store: no project loaded"},
          {"StoreService", "OpenProject", R"(["/nowhere/project.json"])", Want::kRejectsWith,
           "store: "},
          // A folder without a project loads as no project.
          {"StoreService", "LoadProject", R"(["/nowhere"])", Want::kAnswers},
          {"StoreService", "StartPipeline", "[]", Want::kRejects,
           "store: complete source, name, target length and output folder first"},
          {"StoreService", "AdvancePipeline", R"(["a","b"])", Want::kRejects,
           "store: obsolete pipeline run"},
          {"StoreService", "StartRenderClip", "[0]", Want::kRejectsWith, "store: "},
          {"StoreService", "CancelJob", "[]", Want::kRejects, "store: no job is running"},
          // Without a project the settings are held in memory only.
          {"StoreService", "SetProject", R"([{"name":"x"}])", Want::kAnswers},
          {"StoreService", "SetScript", R"([{"segments":[]}])", Want::kAnswers},
          {"StoreService", "SetClips", "[[]]", Want::kAnswers},
          {"StoreService", "Reset", "[]", Want::kAnswers},
          {"StoreService", "StartRenderClip", "[0]", Want::kRejects, "store: no clips loaded"},
          {"AppService", "LoadLastProject", "[]", Want::kAnswers},
          {"AppService", "ActiveRoot", "[]", Want::kAnswers},
          {"AuthService", "GetSession", "[]", Want::kAnswers},
          {"AuthService", "RestoreSession", "[]", Want::kRejects, "Login required"},
          {"AuthService", "CancelLogin", "[]", Want::kAnswers},
          {"AuthService", "Logout", "[]", Want::kAnswers},
          {"FFmpegSetupService", "GetSnapshot", "[]", Want::kAnswers},
          {"FFmpegSetupService", "Cancel", "[]", Want::kAnswers},
          {"FFMPEGService", "Probe", "[" + q + "]", Want::kAnswers},
          {"FFMPEGService", "Probe", R"(["/nowhere.mp4"])", Want::kRejectsWith, "ffmpeg"},
          {"FFMPEGService", "GrabFrame", "[" + q + ",500]", Want::kAnswers},
          {"FFMPEGService", "PosterPosition", "[" + q + "]", Want::kAnswers},
          {"FFMPEGService", "PosterPosition", R"(["/nowhere.mp4"])", Want::kRejectsWith, "ffmpeg"},
          {"PreviewService", "Frame", R"([0,"Preview"])", Want::kRejectsWith,
           "ffmpeg preview failed"},
          {"SystemService", "OpenVideoFile", "[]", Want::kAnswers},
          // A dialog takes its title in the user's language, or none.
          {"SystemService", "OpenVideoFile", R"(["Velg video"])", Want::kAnswers},
          {"SystemService", "SelectProjectFolder", R"(["Velg prosjektmappe"])", Want::kAnswers},
          {"SystemService", "SelectFolder", R"(["a","b"])", Want::kRejects,
           "shell: want 1 arguments, got 2"},
          {"SystemService", "OpenImageFile", "[]", Want::kAnswers},
          {"SystemService", "OpenProjectFile", "[]", Want::kAnswers},
          {"SystemService", "SelectFolder", "[]", Want::kAnswers},
          {"SystemService", "GetProjectFolder", "[]", Want::kAnswers},
          {"SystemService", "SelectProjectFolder", "[]", Want::kAnswers},
          {"SystemService", "RevealInFinder", R"(["/nowhere/clip.mp4"])", Want::kRejectsWith,
           "system: "},
          {"SystemService", "MediaURL", "[" + q + "]", Want::kAnswers},
          {"SystemService", "MediaRoot", "[]", Want::kAnswers},
          {"SystemService", "ReadImageFile", "[\"" + image.string() + "\"]", Want::kAnswers},
          {"SystemService", "ReadImageFile", R"(["/nowhere.png"])", Want::kRejectsWith, "system: "},
          {"SystemService", "Platform", "[]", Want::kAnswers},
          {"SystemService", "TranslateTargets", "[]", Want::kAnswers},
          {"SystemService", "Minimise", "[]", Want::kAnswers},
          {"SystemService", "Maximise", "[]", Want::kAnswers},
          {"SystemService", "Close", "[]", Want::kAnswers},
          {"UpdaterService", "GetSnapshot", "[]", Want::kAnswers},
          {"UpdaterService", "CurrentVersion", "[]", Want::kAnswers},
          {"UpdaterService", "State", "[]", Want::kAnswers},
          {"UpdaterService", "Defer", "[]", Want::kRejects, "no prepared update"},
          {"StoreService", "Nothing", "[]", Want::kRejects,
           "shell: unknown operation StoreService.Nothing"},
      });
  EXPECT_EQ(app.Call("SystemService", "Platform").value, "web");
  EXPECT_EQ(app.Call("SystemService", "TranslateTargets").value.as_array().size(), 13u);
  EXPECT_EQ(app.Call("AppService", "LoadLastProject").value, false);
  EXPECT_EQ(app.Call("AppService", "ActiveRoot").value, "");
  EXPECT_EQ(app.Call("UpdaterService", "CurrentVersion").value, "1.3.0");
  EXPECT_EQ(app.Call("SystemService", "OpenVideoFile").value, boost::json::value(video.string()));
  EXPECT_EQ(app.Call("SystemService", "SelectFolder").value, boost::json::value(out.string()));
  EXPECT_EQ(app.Call("FFMPEGService", "Probe", {video.string()}).value.at("width"), 320);
  EXPECT_TRUE(app.Call("SystemService", "ReadImageFile", {image.string()})
                  .value.as_string()
                  .starts_with("data:image/png;base64,"));
  EXPECT_EQ(app.Call("AuthService", "GetSession").value.at("username"), "");
  // Extraction launches even without a project and fails in its job.
  ASSERT_TRUE(app.Call("StoreService", "StartStage", {"extraction"}).ok);
  EXPECT_TRUE(app.WaitEvent([](const Event& e) { return e.name == "job:error"; }));

  // With a complete project the pipeline starts; its run identity is 24
  // lowercase hex characters.
  ASSERT_TRUE(app.Call("StoreService", "NewProject").ok);
  boost::json::object project = app.Call("StoreService", "GetProject").value.as_object();
  project["name"] = "Talk";
  project["videoPath"] = video.string();
  project["outputDir"] = out.string();
  project["targetTimeSec"] = 30;
  ASSERT_TRUE(app.Call("StoreService", "SetProject", {project}).ok);
  CheckOperations(app, {
                           {"StoreService", "GetProject", "[]", Want::kAnswers},
                           {"StoreService", "SaveAll", "[]", Want::kAnswers},
                           {"AppService", "ActiveRoot", "[]", Want::kAnswers},
                           {"SystemService", "MediaRoot", "[]", Want::kAnswers},
                           {"PreviewService", "Frame", R"([500,"Preview"])", Want::kAnswers},
                       });
  EXPECT_EQ(app.Call("SystemService", "MediaRoot").value, boost::json::value(out.string()));

  // An extra canvas: its preview has its size and its own placement; an
  // aspect the project does not have is refused, as is a list the rules
  // forbid.
  project["extraAspects"] =
      boost::json::parse(R"([{"width":1,"height":1,"subtitle":{"xPct":50,"yPct":20}}])");
  ASSERT_TRUE(app.Call("StoreService", "SetProject", {project}).ok);
  struct CanvasCase {
    int64_t width, height;
    int64_t wantWidth, wantHeight;  // 0: refused
    double wantYPct;
  };
  for (const CanvasCase& c : {CanvasCase{1, 1, 720, 720, 20}, CanvasCase{9, 16, 720, 1280, 50},
                              CanvasCase{4, 5, 0, 0, 0}}) {
    SCOPED_TRACE(c.width);
    Answer frame = app.Call("PreviewService", "CanvasFrame",
                            {500, "Preview", {{"width", c.width}, {"height", c.height}}});
    if (c.wantWidth == 0) {
      EXPECT_EQ(frame.error, "preview: the project has no 4:5 canvas");
      continue;
    }
    ASSERT_TRUE(frame.ok) << frame.error;
    const boost::json::value& g = frame.value.at("geometry");
    EXPECT_EQ(g.at("width"), c.wantWidth);
    EXPECT_EQ(g.at("height"), c.wantHeight);
    EXPECT_EQ(g.at("subtitle").at("yPct").to_number<double>(), c.wantYPct);
    EXPECT_TRUE(frame.value.at("dataURL").as_string().starts_with("data:image/jpeg;base64,"));
  }
  boost::json::object twice = project;
  twice["extraAspects"] = boost::json::parse(R"([{"width":1,"height":1},{"width":1,"height":1}])");
  EXPECT_EQ(app.Call("StoreService", "SetProject", {twice}).error,
            "store: extra canvas 1:1 is listed twice");

  Answer run = app.Call("StoreService", "StartPipeline");
  ASSERT_TRUE(run.ok) << run.error;
  std::string runID(run.value.as_string());
  EXPECT_EQ(runID.size(), 24u);
  EXPECT_EQ(runID.find_first_not_of("0123456789abcdef"), std::string::npos) << runID;
  // The run's extraction cannot sign in here; whichever way it ends, it ends.
  Answer cancel = app.Call("StoreService", "CancelJob");
  if (!cancel.ok) {
    EXPECT_EQ(cancel.error, "store: no job is running");
  }
  ASSERT_TRUE(app.WaitEvent([&](const Event& e) {
    return e.name.starts_with("job:") && e.name != "job:progress" &&
           e.data.at("runID") == boost::json::value(runID);
  }));
  EXPECT_TRUE(app.Call("StoreService", "Reset").ok);
}

TEST(BridgeEndToEnd, HostileRequestsAndFramesAreRefused) {
  Running app;
  ASSERT_TRUE(app.Connected());
  shell::testing::CheckHostileRequests(app.port(), app.cookie());
  // A call nested a thousand levels deep is still answered, and the
  // connection serves on; a frame without a readable id ends it.
  app.SendRaw(R"({"t":"call","id":900,"service":"SystemService","method":"Platform","args":)" +
              std::string(1000, '[') + std::string(1000, ']') + "}");
  Answer deep = app.Await(900);
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.error, "shell: bridge frame nested too deep (limit 64 levels)");
  EXPECT_EQ(app.Call("SystemService", "Platform").value, "web");
  app.SendRaw(R"({"t":"call","id":"901","service":"SystemService","method":"Platform"})");
  EXPECT_EQ(app.Await(901).error, "connection closed");
}

TEST(BridgeEndToEnd, ExtractingAVideoWithoutAudioFailsOnceWithItsOwnText) {
  Running app;
  ASSERT_TRUE(app.Connected());
  // Camera footage without sound: a video stream alone.
  const fs::path video = app.home() / "silent.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 "
                         "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
                         video.string())
                            .c_str()),
            0);
  const fs::path out = app.home() / "out";
  ASSERT_TRUE(app.ToolchainReady());
  EXPECT_EQ(app.Call("FFMPEGService", "Probe", {video.string()}).value.at("hasAudio"), false);
  ASSERT_TRUE(app.Call("StoreService", "NewProject").ok);
  boost::json::object project = app.Call("StoreService", "GetProject").value.as_object();
  project["name"] = "Footage";
  project["videoPath"] = video.string();
  project["outputDir"] = out.string();
  project["targetTimeSec"] = 30;
  ASSERT_TRUE(app.Call("StoreService", "SetProject", {project}).ok);
  app.events.clear();
  Answer started = app.Call("StoreService", "StartStage", {"extraction"});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(app.WaitEvent(
      [](const Event& e) { return e.name.starts_with("job:") && e.name != "job:progress"; }));
  // One last round trip: whatever the job sent is in by its answer.
  boost::json::value workflow = app.Call("StoreService", "GetWorkflow").value;
  const std::string want = "store: the selected video has no audio track";
  std::vector<std::string> errors;
  for (const Event& e : app.events) {
    if (e.name == "job:error") errors.emplace_back(e.data.at("message").as_string());
  }
  EXPECT_EQ(errors, std::vector<std::string>{want});
  EXPECT_EQ(workflow.at("error"), boost::json::value(want));
  EXPECT_FALSE(fs::exists(out / "audio.wav"));
}

TEST(BridgeEndToEnd, CancelledCallRejectsAndItsChildProcessEnds) {
  Running app;
  ASSERT_TRUE(app.Connected());
  // ffprobe blocks opening a pipe nobody writes to, so the call runs until
  // it is cancelled.
  const fs::path fifo = app.home() / "stuck.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(app.ToolchainReady());
  int id = app.Send("FFMPEGService", "Probe", {fifo.string()});
  ASSERT_TRUE(WaitFor([&] { return !testsupport::ProcessesMentioning(fifo.string()).empty(); }))
      << "ffprobe never started";
  app.Cancel(id);
  Answer a = app.Await(id);
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error.empty());
  EXPECT_TRUE(WaitFor([&] { return testsupport::ProcessesMentioning(fifo.string()).empty(); }, 5s))
      << testsupport::ProcessesMentioning(fifo.string()).front();
  // The connection still serves calls afterwards.
  EXPECT_TRUE(app.Call("SystemService", "Platform").ok);
}

// A new project "Talk" over a video of `seconds` made in the home folder,
// writing to home/out, with one pending clip over the whole video.
struct OneClipProject {
  fs::path video;
  fs::path out;
};

void OpenOneClipProject(Running& app, int seconds, OneClipProject& made) {
  made.video = MakeVideo(app.home() / "source.mp4", seconds);
  made.out = app.home() / "out";
  fs::create_directories(made.out);
  ASSERT_TRUE(app.Call("StoreService", "NewProject").ok);
  boost::json::object project = app.Call("StoreService", "GetProject").value.as_object();
  project["name"] = "Talk";
  project["videoPath"] = made.video.string();
  project["outputDir"] = made.out.string();
  project["targetTimeSec"] = seconds;
  ASSERT_TRUE(app.Call("StoreService", "SetProject", {project}).ok);
  boost::json::object clip{{"index", 0},
                           {"startMs", 0},
                           {"endMs", seconds * 1000},
                           {"segments", boost::json::array()},
                           {"status", "pending"}};
  ASSERT_TRUE(app.Call("StoreService", "SetClips", {boost::json::array{clip}}).ok);
}

// SIGTERM while a render runs, in either mode: the shutdown cancels the job,
// saves the project and leaves no partial render.
void TerminateWhileRendering(Running& app) {
  ASSERT_TRUE(app.Connected());
  OneClipProject talk;
  ASSERT_NO_FATAL_FAILURE(OpenOneClipProject(app, 40, talk));
  const fs::path& video = talk.video;
  const fs::path& out = talk.out;
  Answer started = app.Call("StoreService", "StartStage", {"rendering"});
  ASSERT_TRUE(started.ok) << started.error;
  std::string folder(app.Call("AppService", "ActiveRoot").value.as_string());
  // The render's FFmpeg is at work on the clip.
  ASSERT_TRUE(WaitFor([&] { return !testsupport::ProcessesMentioning(video.string()).empty(); }));

  std::string log = app.Terminate();
  EXPECT_TRUE(app.status().Success()) << app.status().String() << "\n" << log;
  EXPECT_EQ(log.find("shutdown: cancel job failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("shutdown: SaveAll failed"), std::string::npos) << log;
  EXPECT_TRUE(testsupport::ProcessesMentioning(video.string()).empty());
  // The quit cancelled the job and saved the folder afterwards.
  size_t quit = log.find("msg=\"shell: interrupted\"");
  ASSERT_NE(quit, std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"store: cancel requested\"", quit), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"store: stage finished\" stage=rendering", quit), std::string::npos);
  EXPECT_NE(log.find("error=\"context canceled\"", quit), std::string::npos) << log;
  EXPECT_NE(log.find("workflow.json", quit), std::string::npos) << log;
  // No half-done change and no partial render are left behind.
  EXPECT_FALSE(fs::exists(fs::path(folder) / ".commit.json"));
  for (const fs::directory_entry& e : fs::directory_iterator(out / "rendered")) {
    ADD_FAILURE() << "left behind: " << e.path();
  }
  std::ifstream in(fs::path(folder) / "clips.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::json::value clips = boost::json::parse(text);
  EXPECT_EQ(clips.at(0).at("status"), "failed") << text;
  EXPECT_EQ(clips.at(0).at("outputPath"), "") << text;
  std::ifstream projectFile(fs::path(folder) / "project.json");
  std::string saved((std::istreambuf_iterator<char>(projectFile)),
                    std::istreambuf_iterator<char>());
  EXPECT_EQ(boost::json::parse(saved).at("name"), "Talk");
}

TEST(BridgeEndToEnd, TerminatingWhileAStageRunsCancelsTheJobAndSavesTheProject) {
  Running app;
  TerminateWhileRendering(app);
}

#ifdef XVFB_PROGRAM
TEST(WindowEndToEnd, TerminatingTheWindowWhileAStageRunsCancelsTheJobAndSavesTheProject) {
  shell::testing::XServer x(XVFB_PROGRAM, 1280, 1024);
  ASSERT_FALSE(x.display().empty());
  Running app(Shows{x.display()});
  TerminateWhileRendering(app);
  EXPECT_NE(app.log().find("msg=\"shell: opening window\""), std::string::npos);
}

// The window that names itself Zelmar, as xwininfo lists it (not GTK's
// small leader window of the same name): its id, or empty.
std::string ZelmarWindow(const std::string& display) {
  CancelableContext limit = WithTimeout(Context::Background(), 30s);
  Result<platform::ProcessOutput> tree = platform::RunProcessOutput(
      limit.ctx, {.Path = "xwininfo",
                  .Args = {"-root", "-tree"},
                  .Env = std::vector<std::string>{"DISPLAY=" + display}});
  if (!tree) return "";
  std::istringstream lines(tree->Stdout);
  for (std::string line; std::getline(lines, line);) {
    size_t named = line.find("\"Zelmar\": (");
    size_t size = line.find(")  ", named);
    if (named == std::string::npos || size == std::string::npos) continue;
    if (std::atoi(line.c_str() + size + 3) < 640) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    return id;
  }
  return "";
}

std::string Xprop(const std::string& display, const std::string& id,
                  std::vector<std::string> args) {
  args.insert(args.begin(), {"-id", id});
  CancelableContext limit = WithTimeout(Context::Background(), 30s);
  Result<platform::ProcessOutput> out = platform::RunProcessOutput(
      limit.ctx,
      {.Path = "xprop", .Args = args, .Env = std::vector<std::string>{"DISPLAY=" + display}});
  return out ? out->Stdout : "";
}

// How many pixels of the window differ from its background colour 0x171717.
int DrawnPixels(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  ::Window w = std::stoul(id, nullptr, 16);
  XWindowAttributes attrs{};
  int drawn = 0;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
    if (XImage* image = XGetImage(d, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap)) {
      for (int y = 0; y < attrs.height; y += 2) {
        for (int x = 0; x < attrs.width; x += 2) {
          if ((XGetPixel(image, x, y) & 0xffffff) != 0x171717) ++drawn;
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return drawn;
}

TEST(WindowEndToEnd, TheWindowShowsTheInterfaceWithTheApplicationsNameIconAndRole) {
  shell::testing::XServer x(XVFB_PROGRAM, 1280, 1024);
  ASSERT_FALSE(x.display().empty());
  Running app(Shows{x.display()});
  ASSERT_TRUE(app.Connected());
  std::string id;
  ASSERT_TRUE(WaitFor([&] { return !(id = ZelmarWindow(x.display())).empty(); }, 60s));
  std::string props = Xprop(x.display(), id, {"WM_CLASS", "WM_WINDOW_ROLE", "_NET_WM_NAME"});
  EXPECT_NE(props.find("WM_CLASS(STRING) = \"org.zelmar.Zelmar\", \"Zelmar\""), std::string::npos)
      << props;
  EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"main\""), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Zelmar\""), std::string::npos) << props;
  // xprop draws each size of the icon the window carries.
  std::string icon = Xprop(x.display(), id, {"_NET_WM_ICON"});
  for (const char* size : {"Icon (16 x 16)", "Icon (48 x 48)", "Icon (128 x 128)"}) {
    EXPECT_NE(icon.find(size), std::string::npos) << size << "\n" << icon.substr(0, 200);
  }
  // The page drew over the window's background: text, fields, cards.
  EXPECT_TRUE(WaitFor([&] { return DrawnPixels(x.display(), id) > 200; }, 60s));
  std::string log = app.Terminate();
  EXPECT_TRUE(app.status().Success()) << app.status().String() << "\n" << log;
}

// The executable of the reference speech service beside the application
// under test.
std::string ServiceExecutable() {
  const char* installed = std::getenv("ZELMAR_INSTALLED_EXE");
  if (installed && *installed)
    return (fs::path(installed).parent_path() / "zelmar-service").string();
  return ZELMAR_SERVICE_EXE;
}

// A loopback port nobody listens on at the moment.
uint16_t FreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(0)});
  return acceptor.local_endpoint().port();
}

// What the user sees and does in the window, read and done by script in the
// window's own page through WebKit's remote inspector.
// From Home, Resume project; on another project screen (Resume may land
// elsewhere when the page has not heard of the project's state yet), the
// step named `step`. The answer is the page's path.
std::string GoToStep(std::string_view path, std::string_view step) {
  return R"(
  (() => {
    const press = (selector, text) => {
      const b = [...document.querySelectorAll(selector)].find(
          (b) => b.textContent.trim() === text && !b.disabled &&
                 b.getAttribute('aria-disabled') !== 'true');
      if (b) b.click();
    };
    if (location.pathname === '/start') press('button', 'Resume project');
    else if (location.pathname !== ')" +
         std::string(path) + R"(') press('nav button', ')" + std::string(step) + R"(');
    return location.pathname;
  })())";
}
constexpr std::string_view kPlayFirstClip = R"(
  (() => {
    const v = document.querySelector('video');
    const unavailable = document.body.innerText.includes('Clip is not available for playback.');
    if (!v) return { video: false, unavailable };
    if (!v.dataset.started) {
      v.dataset.started = '1';
      v.muted = true;
      v.play().catch((e) => { v.dataset.refused = e.name; });
    }
    return { video: true, unavailable, time: v.currentTime, ready: v.readyState,
             refused: v.dataset.refused || '', error: v.error ? v.error.code : 0 };
  })())";

// The application's window under an X server of its own, with the page's
// inspector on a free port, signed in to the reference speech service and
// with FFmpeg found.
struct SignedInWindow {
  testsupport::TestFolder serviceHome{"zelmar-e2e-service"};
  std::optional<testsupport::SpeechService> service;
  std::optional<shell::testing::XServer> x;
  uint16_t inspector = FreePort();
  std::optional<Running> app;
  std::optional<shell::testing::InspectorClient> page;
};

void OpenSignedInWindow(SignedInWindow& w) {
  w.service.emplace(ServiceExecutable(), std::string(Build().ServiceOrigin), w.serviceHome.path(),
                    std::vector<std::string>{"HOME=" + w.serviceHome.path(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(w.service->ready()) << "the speech service did not start\n" << w.service->log();
  w.x.emplace(XVFB_PROGRAM, 1280, 1024);
  ASSERT_FALSE(w.x->display().empty());
  w.app.emplace(Shows{w.x->display(),
                      {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(w.inspector)}});
  ASSERT_TRUE(w.app->Connected());
  Answer login =
      w.app->Call("AuthService", "Login",
                  {testsupport::SpeechService::kUser, testsupport::SpeechService::kPassword});
  ASSERT_TRUE(login.ok) << login.error;
  ASSERT_TRUE(w.app->ToolchainReady());
}

// Attaches to the window's page.
void AttachToPage(SignedInWindow& w) {
  ASSERT_TRUE(WaitFor(
      [&] {
        w.page.emplace(w.inspector);
        return w.page->Connected();
      },
      30s))
      << "no inspector on port " << w.inspector;
}

// Opens the step's screen in the window.
void GoTo(SignedInWindow& w, std::string_view path, std::string_view step) {
  std::optional<boost::json::value> at;
  EXPECT_TRUE(WaitFor(
      [&] {
        at = w.page->Evaluate(GoToStep(path, step));
        return at && at->is_string() && at->as_string() == path;
      },
      30s))
      << (at ? boost::json::serialize(*at) : "no answer");
}

TEST(WindowEndToEnd, TheWindowPlaysARenderedClipOnTheRenderScreen) {
  SignedInWindow w;
  ASSERT_NO_FATAL_FAILURE(OpenSignedInWindow(w));
  Running& app = *w.app;

  // One clip, rendered by the application's own renderer with FFmpeg.
  OneClipProject talk;
  ASSERT_NO_FATAL_FAILURE(OpenOneClipProject(app, 4, talk));
  app.events.clear();
  Answer started = app.Call("StoreService", "StartStage", {"rendering"});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(app.WaitEvent(
      [](const Event& e) { return e.name.starts_with("job:") && e.name != "job:progress"; }));
  ASSERT_EQ(app.events.back().name, "job:done") << boost::json::serialize(app.events.back().data);
  boost::json::value clips = app.Call("StoreService", "GetClips").value;
  ASSERT_NE(clips.at(0).at("outputPath"), "") << clips;

  // In the window: Resume project leads to the Render screen, whose player
  // plays the clip.
  ASSERT_NO_FATAL_FAILURE(AttachToPage(w));
  shell::testing::InspectorClient& page = *w.page;
  GoTo(w, "/render", "Render");
  // Until it has played a second, or shows or reports that it cannot.
  boost::json::object player;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::optional<boost::json::value> v = page.Evaluate(std::string(kPlayFirstClip));
        if (!v || !v->is_object()) return false;
        player = v->as_object();
        if (player.at("unavailable").as_bool()) return true;
        return player.contains("time") && (player.at("time").to_number<double>() > 1.0 ||
                                           player.at("error") != 0 || player.at("refused") != "");
      },
      30s))
      << player;
  EXPECT_EQ(player["unavailable"], false) << player;
  ASSERT_TRUE(player.contains("time")) << player;
  EXPECT_GT(player.at("time").to_number<double>(), 1.0) << player;
  EXPECT_GE(player.at("ready").to_number<int>(), 2) << player;
  EXPECT_EQ(player.at("error"), 0) << player;
  EXPECT_EQ(player.at("refused"), "") << player;
  std::string log = app.Terminate();
  EXPECT_TRUE(app.status().Success()) << app.status().String() << "\n" << log;
}

// The inspector card's first heading keeps the card's padding above it in
// WebKit, which drops a fieldset's top padding next to a floated legend.
TEST(WindowEndToEnd, TheSelectInspectorsFirstHeadingLiesBelowTheCardsTopEdge) {
  SignedInWindow w;
  ASSERT_NO_FATAL_FAILURE(OpenSignedInWindow(w));
  ASSERT_TRUE(w.app->Call("StoreService", "NewProject").ok);
  ASSERT_NO_FATAL_FAILURE(AttachToPage(w));
  GoTo(w, "/select", "Select");
  boost::json::object heading;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::optional<boost::json::value> v = w.page->Evaluate(R"(
          (() => {
            const card = document.querySelector('.select-inspector-body');
            const legend = card && card.querySelector('legend');
            if (!legend) return null;
            return { text: legend.textContent.trim(),
                     gap: legend.getBoundingClientRect().top - card.getBoundingClientRect().top };
          })())");
        if (!v || !v->is_object()) return false;
        heading = v->as_object();
        return true;
      },
      30s));
  ASSERT_TRUE(heading.contains("gap")) << heading;
  EXPECT_EQ(heading.at("text"), "Source video") << heading;
  EXPECT_GE(heading.at("gap").to_number<double>(), 12.0) << heading;
  std::string log = w.app->Terminate();
  EXPECT_TRUE(w.app->status().Success()) << w.app->status().String() << "\n" << log;
}

// Without a session bus at all, the application asked to keep the sign-in
// in a file signs in from it at start, and refuses one others may read.
TEST(BridgeEndToEnd, WithoutASessionBusTheSignInComesFromTheCredentialsFileWhenNamed) {
  testsupport::TestFolder serviceHome("zelmar-e2e-service");
  testsupport::SpeechService service(
      ServiceExecutable(), std::string(Build().ServiceOrigin), serviceHome.path(),
      std::vector<std::string>{"HOME=" + serviceHome.path(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(service.ready()) << "the speech service did not start\n" << service.log();
  const std::string file = serviceHome / "login.json";
  serviceHome.write("login.json",
                    R"({"username":"dev","password":")" +
                        std::string(testsupport::SpeechService::kPassword) + "\"}",
                    0600);
  {
    Running app(Shows{"", {"ZELMAR_CREDENTIALS_FILE=" + file}});
    ASSERT_TRUE(app.Connected());
    Answer restored = app.Call("AuthService", "RestoreSession");
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(restored.value.at("username"), "dev");
    std::string log = app.Terminate();
    EXPECT_NE(log.find("the sign-in is kept in a file"), std::string::npos) << log;
    EXPECT_EQ(log.find(testsupport::SpeechService::kPassword), std::string::npos) << log;
  }
  ::chmod(file.c_str(), 0640);
  Running app(Shows{"", {"ZELMAR_CREDENTIALS_FILE=" + file}});
  ASSERT_TRUE(app.Connected());
  Answer refused = app.Call("AuthService", "RestoreSession");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "credentials file " + file +
                               ": can be read or written by others (mode 0640); make it its "
                               "owner's only: chmod 600 " +
                               file);
}

// A Secret Service that never answers (an unlock prompt nobody answers, a
// hung daemon) on the application's session bus: reading the saved sign-in
// waits, but the window shows the screens after a short wait, says the
// keyring is being asked, and the user can sign in meanwhile.
TEST(WindowEndToEnd, AKeyringThatNeverAnswersKeepsNeitherTheScreensNorASignInWaiting) {
  testsupport::TestFolder busHome("zelmar-e2e-bus");
  testsupport::PrivateBus bus(busHome.path());
  if (bus.address().empty()) GTEST_SKIP() << "needs dbus-daemon (scripts/setup)";
  testsupport::HungSecretService hung(bus.address());
  ASSERT_TRUE(hung.ok()) << "could not own the Secret Service's name";

  SignedInWindow w;
  w.service.emplace(ServiceExecutable(), std::string(Build().ServiceOrigin), w.serviceHome.path(),
                    std::vector<std::string>{"HOME=" + w.serviceHome.path(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(w.service->ready()) << "the speech service did not start\n" << w.service->log();
  w.x.emplace(XVFB_PROGRAM, 1280, 1024);
  ASSERT_FALSE(w.x->display().empty());
  const auto started = std::chrono::steady_clock::now();
  w.app.emplace(Shows{w.x->display(),
                      {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(w.inspector),
                       std::string(testsupport::kSessionBusVariable) + "=" + bus.address()}});
  Running& app = *w.app;
  ASSERT_TRUE(app.Connected());
  ASSERT_NO_FATAL_FAILURE(AttachToPage(w));

  // The sign-in form, with the keyring's word, long before D-Bus would give
  // up on a call (25 s).
  std::optional<boost::json::value> shown;
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = w.page->Evaluate(R"(
          (() => ({ form: !!document.querySelector('input[name=username]'),
                    asked: document.body.innerText.includes('Asking the system keyring'),
                    starting: document.body.innerText.includes('Starting Zelmar') }))())");
        return shown && shown->is_object() && shown->at("form").as_bool() &&
               shown->at("asked").as_bool();
      },
      20s))
      << (shown ? boost::json::serialize(*shown) : "no answer");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // The session reads at once while the restore waits on the keyring.
  int restore = app.Send("AuthService", "RestoreSession");
  auto asked = std::chrono::steady_clock::now();
  Answer session = app.Call("AuthService", "GetSession");
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(session.value.at("username"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);

  // A sign-in answers without the keyring, and says so.
  asked = std::chrono::steady_clock::now();
  Answer login =
      app.Call("AuthService", "Login",
               {testsupport::SpeechService::kUser, testsupport::SpeechService::kPassword});
  ASSERT_TRUE(login.ok) << login.error;
  EXPECT_EQ(login.value.at("warning").as_string(), apiclient::kSavePendingWarning);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, apiclient::kStoreWait + 5s);
  // It overtook the restores that were waiting.
  Answer restored = app.Await(restore);
  EXPECT_FALSE(restored.ok);
  // Ended by the sign-in, seen by the sessions or inside the keychain call
  // ("keychain: load: context canceled"), whichever noticed first.
  EXPECT_TRUE(restored.error.ends_with("context canceled")) << restored.error;
  EXPECT_TRUE(WaitFor(
      [&] {
        std::optional<boost::json::value> v =
            w.page->Evaluate("document.body.innerText.includes('Signed in as dev')");
        return v && v->is_bool() && v->as_bool();
      },
      20s));

  // Quitting does not wait on the keyring either.
  std::string log = app.Terminate();
  EXPECT_TRUE(app.status().Success()) << app.status().String() << "\n" << log;
}
#endif

TEST(BridgeEndToEnd, TerminatingWithoutAProjectLogsNothingFromTheJobAndSaveSteps) {
  Running app;
  ASSERT_TRUE(app.Connected());
  std::string log = app.Terminate();
  EXPECT_TRUE(app.status().Success()) << app.status().String() << "\n" << log;
  EXPECT_EQ(log.find("shutdown: "), std::string::npos) << log;
  EXPECT_EQ(log.find("store: "), std::string::npos) << log;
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
  // Background components (toolchain discovery, updates) may publish at any
  // moment; only the store's state events belong to this change.
  std::vector<std::string> names;
  std::vector<uint64_t> revisions;
  for (const Event& e : app.events) {
    if (!e.name.starts_with("project:") && !e.name.starts_with("script:") &&
        !e.name.starts_with("clips:") && !e.name.starts_with("workflow:")) {
      continue;
    }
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
