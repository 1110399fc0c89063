#include "app/domain.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/build_settings.h"
#include "base/context.h"
#include "base/emitter.h"
#include "testsupport/test_folder.h"

namespace zelmar::app {
namespace {

class CountingEmitter final : public Emitter {
 public:
  void Emit(std::string_view name, const json::RawJSON&) override {
    if (name == "auth:changed") ++authChanges;
  }
  std::atomic<int> authChanges{0};
};

// Sets an environment variable for the scope, for the configuration folder
// and the bus that Remote::Connect reads.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The remote outlives the domain (zelmar-cli and the application destroy the
// domain first), so a session change after that must not reach the store
// the domain destroyed, nor its emitter.
TEST(Domain, ASessionChangeAfterTheDomainIsGoneReachesNoneOfIt) {
  testsupport::TestFolder home;
  ScopedEnv homeDir("HOME", home.path());
  ScopedEnv configDir("XDG_CONFIG_HOME", home / "config");
  // No secret service: the credentials cannot be cleared, which this test
  // does not look at.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus"));
  Result<std::unique_ptr<Remote>> remote = Remote::Connect(Build());
  ASSERT_TRUE(remote) << remote.error().Message();
  auto emitter = std::make_shared<CountingEmitter>();
  {
    Domain domain(Build(), **remote, emitter);
    (*remote)->Auth().Logout(Context::Background()).IgnoreError();
    EXPECT_EQ(emitter->authChanges.load(), 1);
    domain.Shutdown();
  }
  (*remote)->Auth().Logout(Context::Background()).IgnoreError();
  EXPECT_EQ(emitter->authChanges.load(), 1);
}

}  // namespace
}  // namespace zelmar::app
