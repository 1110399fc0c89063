// Browser mode, the environment options and the dialog programs.
#include "shell/application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "shell/internal/cli_dialog.h"
#include "shell/internal/window.h"
#include "shell/testing/client.h"
#include "testsupport/comma_locale.h"

namespace zelmar::shell {
namespace {

namespace fs = std::filesystem;

// Makes a uniquely named folder and deletes it with everything inside at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelmar-shell-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it needs a writable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the tests.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A shell script standing in for a program.
std::string Script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before anything runs it.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

// Sets an environment variable for one scope.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied, since the pointer from getenv may not survive the setenv or
    // unsetenv that follows.
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Env() {
    // An empty optional means the variable did not exist before, so it is removed again and not
    // left behind as an empty string.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs browser mode on a thread of its own; Run's result arrives through
// the future.
struct BrowserRun {
  // Only builds the application; the test itself calls Run and waits on the promise from a second
  // thread. The callback captures this, so the object must stay in place, and a promise can be set
  // only once, so each object serves one Run.
  explicit BrowserRun(Options o) {
    o.OnStarted = [this] { started.set_value(); };
    app = std::make_unique<Application>(std::move(o));
  }
  std::unique_ptr<Application> app;
  std::promise<void> started;
};

TEST(BrowserMode, WritesTheURLFileOpensTheBrowserAndQuitsOnSignals) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer holds asynchronous signals back while every thread
  // sleeps in a blocking call, so the signal may never arrive; the other
  // builds run this test.
  GTEST_SKIP() << "signal delivery under the thread sanitizer";
#endif
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    fs::path urlFile = dir.path() / "url";
    fs::path opened = dir.path() / "opened";
    // The script stores its first argument without a newline, so its file must equal the launch
    // URL exactly, while the URL file has one newline more.
    std::string opener = Script(dir.path(), "opener", "printf '%s' \"$1\" > " + opened.string());
    BrowserRun run(Options{.URLFile = urlFile.string(), .Opener = opener});
    std::atomic<int> hookRuns = 0;
    run.app->OnShutdown([&] { ++hookRuns; });
    ASSERT_FALSE(run.app->Start());
    std::string launch = run.app->LaunchURL();
    EXPECT_EQ(run.app->Platform(), "web");

    std::future<void> started = run.started.get_future();
    std::thread signaller([&] {
      // By the time OnStarted is called, Run has registered its signal handling. A signal sent
      // earlier could take its default action and end the test process.
      started.wait();
      kill(getpid(), signal);
    });
    Error err = run.app->Run();
    signaller.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(hookRuns, 1);

    EXPECT_EQ(ReadFile(urlFile), launch + "\n");
    struct stat st {};
    ASSERT_EQ(stat(urlFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Run joins the opener thread before it returns, so the script has finished writing by now.
    EXPECT_EQ(ReadFile(opened), launch);
    // The server is down after Run.
    EXPECT_THROW(testing::RawExchange(run.app->Port(), testing::Request("GET", "/", {})),
                 boost::system::system_error);
  }
}

TEST(BrowserMode, QuitEndsRunFromAnotherThread) {
  // An empty opener starts no program, so this test depends on nothing outside the process.
  BrowserRun run(Options{.Opener = ""});
  bool hook = false;
  run.app->OnShutdown([&] { hook = true; });
  std::future<void> started = run.started.get_future();
  std::thread quitter([&] {
    started.wait();
    run.app->Quit();
  });
  // Start was not called, so this also covers Run starting the server by itself.
  EXPECT_FALSE(run.app->Run());
  quitter.join();
  EXPECT_TRUE(hook);
  // Window buttons without a window do nothing.
  run.app->Minimise();
  run.app->Maximise();
  run.app->Close();
}

TEST(BrowserMode, AnUnwritableURLFileFailsRun) {
  TempDir dir;
  // A folder where the file must go.
  fs::create_directory(dir.path() / "url");
  Application app(Options{.URLFile = (dir.path() / "url").string(), .Opener = ""});
  bool hook = false;
  app.OnShutdown([&] { hook = true; });
  Error err = app.Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("shell: writing the URL file: ")) << err.Message();
  // The URL being written carries the launch token, so the error text must not mention one.
  EXPECT_EQ(err.Message().find("token"), std::string::npos);
  // The hook runs although the interface was never shown.
  EXPECT_TRUE(hook);
}

TEST(Options, ComeFromTheEnvironment) {
  TempDir dir;
  std::string file = (dir.path() / "u").string();
  {
    Env shell("ZELMAR_SHELL", "browser");
    Env port("ZELMAR_SHELL_PORT", "45123");
    Env url("ZELMAR_SHELL_URL_FILE", file.c_str());
    Result<Options> o = OptionsFromEnvironment({});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Mode, ShellMode::kBrowser);
    EXPECT_EQ(o->Port, 45123);
    EXPECT_EQ(o->URLFile, file);
  }
  {
    // Without a display there is no window.
    Env shell("ZELMAR_SHELL", nullptr);
    // Either variable alone would count as a display, so both are cleared. The result is then
    // browser mode whether or not the build has a window.
    Env display("DISPLAY", nullptr);
    Env wayland("WAYLAND_DISPLAY", nullptr);
    Result<Options> o = OptionsFromEnvironment({});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->Mode, ShellMode::kBrowser);
  }
  struct BadCase {
    const char* name;
    const char* value;
    const char* want;
  };
  // Each value fails a different check: 0 is a number but not a usable port, 65536 is one above
  // the highest port, and 80x parses as 80 but leaves the x unread.
  const BadCase kBad[] = {
      {"ZELMAR_SHELL", "kiosk", "shell: ZELMAR_SHELL must be window or browser, not \"kiosk\""},
      {"ZELMAR_SHELL_PORT", "0", "shell: ZELMAR_SHELL_PORT is not a port: \"0\""},
      {"ZELMAR_SHELL_PORT", "65536", "shell: ZELMAR_SHELL_PORT is not a port: \"65536\""},
      {"ZELMAR_SHELL_PORT", "80x", "shell: ZELMAR_SHELL_PORT is not a port: \"80x\""},
  };
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.value);
    Env e(c.name, c.value);
    Result<Options> o = OptionsFromEnvironment({});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().Message(), c.want);
  }
}

TEST(Options, WindowBackgroundRuleKeepsADecimalPointUnderAnyLocale) {
  struct Case {
    uint32_t background;
    std::string_view want;
  };
  // Colours are 0xAABBGGRR. For 0x80ff0000, alpha is 128/255, or 0.502, blue is 255, and green and
  // red are 0. In 0x00102030 the lowest byte, 0x30, gives red 48.
  const Case cases[] = {
      {0xff171717, "window { background-color: rgba(23,23,23,1.000); }"},
      {0x80ff0000, "window { background-color: rgba(0,0,255,0.502); }"},
      {0x00102030, "window { background-color: rgba(48,32,16,0.000); }"},
  };
  // Under a locale with a decimal comma, locale-aware formatting would write 0,502, and the extra
  // comma would break the CSS rule.
  testsupport::CommaLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no nb_NO locale can be made here";
  for (const Case& c : cases) EXPECT_EQ(internal::BackgroundCSS(c.background), c.want);
}

TEST(Options, TakenPortIsAStartError) {
  Application first(Options{});
  ASSERT_FALSE(first.Start());
  // The first application took a free port and stays alive through the test, so the port is still
  // occupied when the second one asks for it.
  Application second(Options{.Port = first.Port()});
  Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("shell: listen on 127.0.0.1:")) << err.Message();
}

TEST(CLIDialog, ArgumentsPerProgram) {
  system::DialogRequest video{.Title = "Select video",
                              .Filters = {{"Video", "*.mp4;*.mov"}, {"All", "*"}}};
  system::DialogRequest folder{
      .Title = "Select project folder", .Folders = true, .Files = false, .StartDir = "/home/u/P"};
  struct ArgCase {
    std::string program;
    const system::DialogRequest* request;
    std::vector<std::string> want;
  };
  // The program is recognised with or without its folder. Zenity gets filter patterns separated by
  // spaces instead of semicolons, and a start folder with a slash added; kdialog gets the folder
  // unchanged.
  const ArgCase kCases[] = {
      {"/usr/bin/zenity",
       &video,
       {"--file-selection", "--title=Select video", "--file-filter=Video | *.mp4 *.mov",
        "--file-filter=All | *"}},
      {"zenity",
       &folder,
       {"--file-selection", "--title=Select project folder", "--directory",
        "--filename=/home/u/P/"}},
      {"/usr/bin/kdialog",
       &folder,
       {"--title", "Select project folder", "--getexistingdirectory", "/home/u/P"}},
  };
  for (const ArgCase& c : kCases) {
    SCOPED_TRACE(c.program + " " + c.request->Title);
    EXPECT_EQ(internal::DialogArguments(c.program, *c.request), c.want);
  }
  // kdialog takes all filters in one argument, with the patterns before the label and a newline
  // between filters.
  std::vector<std::string> kde = internal::DialogArguments("kdialog", video);
  ASSERT_EQ(kde.size(), 5u);
  EXPECT_EQ(kde[2], "--getopenfilename");
  EXPECT_EQ(kde[4], "*.mp4 *.mov|Video\n*|All");
}

TEST(CLIDialog, RunsTheFirstProgramFound) {
  TempDir dir;
  fs::path args = dir.path() / "args";
  std::string chooser = Script(
      dir.path(), "zenity", "printf '%s\\n' \"$@\" > " + args.string() + "\necho /picked/file.mp4");
  std::string cancel = Script(dir.path(), "cancel", "exit 1");
  std::string broken = Script(dir.path(), "broken", "exit 5");
  system::DialogRequest req{.Title = "Select video"};

  // The first candidate does not exist and is passed over. The newline that echo adds must be gone
  // from the result.
  Result<std::string> picked =
      internal::RunCLIDialog({(dir.path() / "missing").string(), chooser}, req);
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(*picked, "/picked/file.mp4");
  EXPECT_EQ(ReadFile(args), "--file-selection\n--title=Select video\n");

  // Exit status 1 counts as the user cancelling: a success with an empty path. The status 5 below
  // is an error that names the program without its folder.
  Result<std::string> cancelled = internal::RunCLIDialog({cancel}, req);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  Result<std::string> failed = internal::RunCLIDialog({broken}, req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "shell: dialog broken failed: exit status 5");

  // With no candidate left to try, the result is an error, so callers can tell it from a cancelled
  // dialog.
  Result<std::string> none = internal::RunCLIDialog({(dir.path() / "missing").string()}, req);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "shell: no dialog program found (zenity or kdialog)");
}

}  // namespace
}  // namespace zelmar::shell
