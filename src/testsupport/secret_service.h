// Test support: runs one test of this test program again in a child process
// with a private session bus, with or without a running Secret Service
// (gnome-keyring-daemon, unlocked with an empty password line, which also
// creates its login collection), so that keychain
// tests never touch the user's own keyring and start from a clean state.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace zelmar::testsupport {

// Set in the child; a test that sees it does the real work.
inline constexpr const char* kKeyringChildEnv = "ZELMAR_KEYRING_TEST_CHILD";

enum class SecretService { kRunning, kAbsent };

inline bool InKeyringChild() {
  return ::getenv(kKeyringChildEnv) != nullptr;
}

// Removes the child's home. The keyring daemon outlives the session bus for a
// moment and deletes its own sockets meanwhile, so a walk can meet a file that
// has just gone: try again until the tree is gone.
inline void RemoveKeyringHome(const std::string& home) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "could not remove " << home;
}

// Runs the current test in a child; the test fails when the child does, or
// runs longer than `limit`. Skips when a running service is asked for and
// gnome-keyring-daemon or dbus-run-session is missing.
inline void RunCurrentTestInChild(SecretService service,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  Result<std::string> self = platform::ExecutablePath();
  ASSERT_TRUE(self) << self.error().Message();

  std::string home = (std::filesystem::path(::testing::TempDir()) /
                      ("zelmar-keyring-" + std::to_string(::getpid()) + "-" + info->name()))
                         .string();
  RemoveKeyringHome(home);
  std::filesystem::create_directories(home + "/run");
  ::chmod((home + "/run").c_str(), 0700);

  std::vector<std::string> env = {
      std::string(kKeyringChildEnv) + "=1",
      "HOME=" + home,
      "XDG_RUNTIME_DIR=" + home + "/run",
      "XDG_DATA_HOME=" + home + "/data",
      "XDG_CONFIG_HOME=" + home + "/config",
      std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"),
  };
#if defined(__SANITIZE_THREAD__)
  // GLib's D-Bus worker thread synchronises inside uninstrumented libraries,
  // which ThreadSanitizer reports as races of its own.
  {
    const std::string supp = home + "/tsan.supp";
    std::ofstream(supp) << "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
                           "race:libsecret-1.so\n";
    env.push_back("TSAN_OPTIONS=suppressions=" + supp);
  }
#endif
  platform::ProcessSpec child;
  if (service == SecretService::kRunning) {
    Result<std::string> daemon = platform::LookPath("gnome-keyring-daemon");
    Result<std::string> session = platform::LookPath("dbus-run-session");
    if (!daemon || !session) {
      RemoveKeyringHome(home);
      GTEST_SKIP() << "needs gnome-keyring-daemon and dbus-run-session (installed by "
                      "scripts/setup) for a real Secret Service";
    }
    child.Path = *session;
    child.Args = {
        "--",
        "/bin/sh",
        "-c",
        "printf '\\n' | \"$0\" --unlock --components=secrets >/dev/null && exec \"$1\" \"$2\"",
        *daemon,
        *self,
        filter};
  } else {
    // A bus address where nothing listens, and no display to start one on.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus");
    child.Path = *self;
    child.Args = {filter};
  }
  child.Env = env;
  std::string stderrText;
  CancelableContext deadline = WithTimeout(Context::Background(), limit);
  Result<platform::ProcessOutput> out = platform::RunProcessOutput(
      deadline.ctx, child, [&](std::string_view chunk) { stderrText.append(chunk); });
  deadline.cancel();
  RemoveKeyringHome(home);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Status.Success()) << out->Status.String() << "\n"
                                     << out->Stdout << "\n"
                                     << stderrText;
  EXPECT_NE(out->Stdout.find("[  PASSED  ] 1 test"), std::string::npos) << out->Stdout;
}

}  // namespace zelmar::testsupport
