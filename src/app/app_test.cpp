/*
 * Tests program start-up from outside, by running the real executable in a throwaway home folder,
 * and the build settings and event emitter in process. A run that does not end by itself is
 * stopped by cancelling its context once the awaited output has appeared. Output arrives through
 * callbacks, which append to strings under a mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/build_settings.h"
#include "app/shell_emitter.h"
#include "logging/logger.h"
#include "platform/process.h"
#include "shell/testing/client.h"
#include "testsupport/session_bus.h"

namespace zelmar::app {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with its contents on destruction. Pass it by reference: a copy would
// remove the same folder when it goes.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelmar-app-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer of tmpl.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

struct RunResult {
  platform::ExitStatus status;
  std::string out;
};

// Runs the executable to its end, for at most 60 seconds, with home and settings folders inside
// the temporary one. If the run itself fails, the test is marked failed and an empty result comes
// back, so callers need no check of their own.
RunResult RunZelmar(const TempDir& home, std::vector<std::string> args) {
  platform::ProcessSpec cmd;
  cmd.Path = ZELMAR_EXE;
  cmd.Args = std::move(args);
  cmd.Dir = home.path.string();
  cmd.Env = std::vector<std::string>{
      "HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home.path / "config").string(),
      "PATH=/usr/bin:/bin", "ZELMAR_SHELL=browser", testsupport::NoSessionBus(home.path.string())};
  CancelableContext limit = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<platform::ProcessOutput> r = platform::RunProcessOutput(limit.ctx, cmd);
  limit.cancel();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  if (!r) return {};
  return {r->Status, r->Stdout};
}

TEST(Entry, VersionPrintsAndCreatesNothing) {
  TempDir home;
  RunResult r = RunZelmar(home, {"--version"});
  EXPECT_TRUE(r.status.Success()) << r.status.String();
  EXPECT_EQ(r.out, "1.3.0\n");
  // Home and settings both point in here, so an empty folder shows that start-up stopped before
  // writing to either.
  EXPECT_TRUE(fs::is_empty(home.path));
}

// The flag counts only as the sole argument; with a second one the application must start as usual
// and not print its version.
TEST(Entry, VersionWithAnotherArgumentStartsNormally) {
  TempDir home;
  platform::ProcessSpec cmd;
  cmd.Path = ZELMAR_EXE;
  cmd.Args = {"--version", "extra"};
  cmd.Dir = home.path.string();
  cmd.Env = std::vector<std::string>{"HOME=" + home.path.string(),
                                     "XDG_CONFIG_HOME=" + (home.path / "config").string(),
                                     "PATH=/usr/bin:/bin",
                                     "ZELMAR_SHELL=browser",
                                     testsupport::NoSessionBus(home.path.string()),
                                     "ZELMAR_SHELL_URL_FILE=" + (home.path / "url").string()};
  // The application runs until it is stopped: stop it once start-up has
  // restored (here: not found) the last project.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::string out;
  std::mutex mu;
  Result<platform::ExitStatus> r = platform::RunProcess(
      ctx, cmd,
      [&](std::string_view chunk) {
        std::lock_guard lock(mu);
        out.append(chunk);
        // Searches all output so far, as a chunk may end in the middle of the line. Later chunks
        // match again, so cancel can be called more than once.
        if (out.find("startup: last project restore complete") != std::string::npos) cancel();
      },
      {});
  cancel();
  EXPECT_FALSE(r.has_value());  // stopped by us, not ended by itself
  EXPECT_NE(out.find("msg=\"startup: last project restore complete\" loaded=false"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("1.3.0\n"), std::string::npos);
}

TEST(Entry, BrowserModeShowsTheLaunchURLOnTheTerminalWhenNoBrowserOpens) {
  TempDir home;
  fs::create_directories(home.path / "bin");
  const fs::path opener = home.path / "bin" / "xdg-open";
  // This opener comes first on the PATH and always fails, which forces the fallback to the
  // terminal. The temporary stream closes the script at the end of the statement, before anything
  // runs it.
  std::ofstream(opener) << "#!/bin/sh\nexit 3\n";
  fs::permissions(opener, fs::perms::owner_all);
  platform::ProcessSpec cmd;
  cmd.Path = ZELMAR_EXE;
  cmd.Dir = home.path.string();
  cmd.Env = std::vector<std::string>{
      "HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home.path / "config").string(),
      "PATH=" + (home.path / "bin").string() + ":/usr/bin:/bin", "ZELMAR_SHELL=browser",
      testsupport::NoSessionBus(home.path.string())};
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::mutex mu;
  std::string out, err, url, first, second;
  // Plays the user while RunProcess blocks the test's own thread. It polls 1200 times at 50 ms,
  // about the 60 seconds of the context.
  std::thread user([&, cancel = cancel] {
    // Waits for the URL and the failed opener, then uses the URL as a person would.
    for (int i = 0; i < 1200; ++i) {
      {
        // The lock ends with this inner block, so the output callbacks can append while the thread
        // sleeps.
        std::lock_guard lock(mu);
        size_t at = err.find("http://127.0.0.1:");
        // Waits for the line's end too, so a URL split over two chunks is not taken half finished.
        if (at != std::string::npos && err.find('\n', at) != std::string::npos &&
            out.find("shell: opening the browser failed") != std::string::npos) {
          url = err.substr(at, err.find('\n', at) - at);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!url.empty()) {
      auto port = static_cast<uint16_t>(std::stoi(url.substr(17)));
      // The same URL is redeemed twice on purpose: the first must yield a session cookie, the
      // second nothing.
      first = shell::testing::RedeemCookie(port, url);
      second = shell::testing::RedeemCookie(port, url);
    }
    // Runs even when no URL was found; otherwise the application would go on until the time limit.
    cancel();
  });
  Result<platform::ExitStatus> r = platform::RunProcess(
      ctx, cmd,
      [&](std::string_view chunk) {
        std::lock_guard lock(mu);
        out.append(chunk);
      },
      [&](std::string_view chunk) {
        std::lock_guard lock(mu);
        err.append(chunk);
      });
  // The thread writes url, first and second without the lock, so they may be read only after this
  // join.
  user.join();
  ASSERT_FALSE(url.empty()) << "stderr:\n" << err << "\nlog:\n" << out;
  // One line asks the user to open the address on the next.
  EXPECT_NE(err.find("open this address in your browser"), std::string::npos) << err;
  // The leading line break requires the URL to start a line of its own.
  EXPECT_TRUE(err.find("\n" + url) != std::string::npos) << err;
  // The address lets one browser in, once.
  EXPECT_TRUE(first.starts_with("zelmar_session=")) << first;
  EXPECT_EQ(second, "");
  // Skips the 6 characters of "token=" and looks for the rest of the URL in standard output, which
  // carries the log; the URL itself went to standard error.
  EXPECT_EQ(out.find(url.substr(url.find("token=") + 6)), std::string::npos)
      << "the log carries the token";
  (void)r;
}

TEST(BuildSettings, FromTheBuild) {
  EXPECT_EQ(Build().Version, "1.3.0");
  EXPECT_FALSE(Build().ServiceOrigin.empty());
  BuildSettings s = Build();
  struct Case {
    std::string_view flag;
    bool want;
  };
  // Only the exact lowercase "true" switches the setting on; other spellings and empty text leave
  // it off.
  for (const Case& c : {Case{"true", true}, Case{"TRUE", false}, Case{"1", false},
                        Case{"false", false}, Case{"", false}}) {
    s.InsecureLocal = c.flag;
    EXPECT_EQ(InsecureLocalEnabled(s), c.want) << c.flag;
  }
}

// Keeps each published name with its encoded JSON text, in order of arrival.
struct RecordingBus : EventBus {
  std::vector<std::pair<std::string, std::string>> events;
  void Publish(std::string_view name, const json::RawJSON& data) override {
    events.emplace_back(name, data.text);
  }
};

TEST(ShellEmitter, PublishesAndLogsAtDebugOnlyWithABus) {
  std::vector<std::string> lines;
  logging::SetDefault(
      logging::Logger([&](std::string_view l) { lines.emplace_back(l); }, logging::Level::kDebug));
  // Without a bus the event must leave no log line either.
  ShellEmitter none(nullptr);
  EmitRecord(&none, "job:done", json::RawJSON{"{}"});
  EXPECT_TRUE(lines.empty());

  RecordingBus bus;
  ShellEmitter emitter(&bus);
  EmitRecord(&emitter, "project:updated", std::string("x"));
  ASSERT_EQ(bus.events.size(), 1u);
  EXPECT_EQ(bus.events[0].first, "project:updated");
  // The string was encoded as JSON on its way to the bus, hence the quotes.
  EXPECT_EQ(bus.events[0].second, "\"x\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(level=DEBUG msg="event: emitted" topic=project:updated)"),
            std::string::npos);
  // The default logger still refers to lines, so it is replaced before lines is destroyed.
  logging::SetDefault(logging::Logger([](std::string_view) {}));
}

}  // namespace
}  // namespace zelmar::app
