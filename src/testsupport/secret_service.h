// Test support: runs one test of this test program again in a child process
// with a private session bus, with or without a running Secret Service
// (gnome-keyring-daemon, unlocked with an empty password line, which also
// creates its login collection), or with one that never answers, so that keychain
// tests never touch the user's own keyring and start from a clean state.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testsupport/session_bus.h"

namespace zelmar::testsupport {

// Set in the child; a test that sees it does the real work.
inline constexpr const char* kKeyringChildEnv = "ZELMAR_KEYRING_TEST_CHILD";

// kHung: a peer owns the Secret Service's name and never answers.
enum class SecretService { kRunning, kAbsent, kHung };

// A session bus of the test's own (dbus-daemon on a socket in `folder`),
// for as long as the value lives. address() is empty when it did not start.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder) {
    Result<std::string> daemon = platform::LookPath("dbus-daemon");
    if (!daemon) return;
    const std::string socket = folder + "/bus";
    platform::ProcessSpec spec{.Path = *daemon,
                               .Args = {"--session", "--nofork", "--address=unix:path=" + socket}};
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ = cancel;
    runner_ = std::thread([spec, ctx] { platform::RunProcess(ctx, spec, {}, {}).IgnoreError(); });
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::filesystem::exists(socket)) address_ = "unix:path=" + socket;
  }
  ~PrivateBus() {
    if (!runner_.joinable()) return;
    stop_();
    runner_.join();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  CancelFunc stop_;
  std::thread runner_;
  std::string address_;
};

// A peer on the bus at `address` that owns the Secret Service's name and
// drops every call made to it: a daemon that hangs, or a prompt that nobody
// answers. ok() is false when it could not take the name.
class HungSecretService {
 public:
  explicit HungSecretService(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      g_clear_error(&err);
      return;
    }
    // Calls to this connection never reach a handler, and so are never answered.
    filter_ = g_dbus_connection_add_filter(
        conn_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming &&
              g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!reply) {
      g_clear_error(&err);
      return;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    ok_ = code == 1;  // the primary owner
  }
  ~HungSecretService() {
    if (!conn_) return;
    g_dbus_connection_remove_filter(conn_, filter_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  HungSecretService(const HungSecretService&) = delete;
  HungSecretService& operator=(const HungSecretService&) = delete;

  bool ok() const { return ok_; }

 private:
  GDBusConnection* conn_ = nullptr;
  guint filter_ = 0;
  bool ok_ = false;
};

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
  std::optional<PrivateBus> bus;
  std::optional<HungSecretService> hung;
  if (service == SecretService::kHung) {
    bus.emplace(home);
    if (bus->address().empty()) {
      bus.reset();
      RemoveKeyringHome(home);
      GTEST_SKIP() << "needs dbus-daemon (installed by scripts/setup) for a bus of its own";
    }
    hung.emplace(bus->address());
    if (!hung->ok()) {
      ADD_FAILURE() << "could not own the Secret Service's name on " << bus->address();
      hung.reset();
      bus.reset();
      RemoveKeyringHome(home);
      return;
    }
    env.push_back(std::string(kSessionBusVariable) + "=" + bus->address());
    child.Path = *self;
    child.Args = {filter};
  } else if (service == SecretService::kRunning) {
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
    env.push_back(NoSessionBus(home));
    child.Path = *self;
    child.Args = {filter};
  }
  child.Env = env;
  std::string stderrText;
  CancelableContext deadline = WithTimeout(Context::Background(), limit);
  Result<platform::ProcessOutput> out = platform::RunProcessOutput(
      deadline.ctx, child, [&](std::string_view chunk) { stderrText.append(chunk); });
  deadline.cancel();
  hung.reset();
  bus.reset();
  RemoveKeyringHome(home);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->Status.Success()) << out->Status.String() << "\n"
                                     << out->Stdout << "\n"
                                     << stderrText;
  EXPECT_NE(out->Stdout.find("[  PASSED  ] 1 test"), std::string::npos) << out->Stdout;
}

}  // namespace zelmar::testsupport
