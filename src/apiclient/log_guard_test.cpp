// Captures the log of the whole test process and fails it when a password
// or token ever reached a line.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "apiclient/testing/test_support.h"
#include "logging/logger.h"

namespace zelmar::apiclient::test {
namespace {

// Clients log from renewal threads too, so the list needs a lock.
std::mutex gLogMu;
// The list is built on first use, so it does not depend on the order in which globals are
// initialised.
std::vector<std::string>& lines() {
  static std::vector<std::string> l;  // guarded by gLogMu
  return l;
}

class LogGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    logging::SetDefault(logging::Logger([](std::string_view line) {
      std::lock_guard lock(gLogMu);
      lines().emplace_back(line);
    }));
  }
  void TearDown() override {
    // The loop walks a copy, so gLogMu is not held while failures are reported.
    for (const std::string& line : CapturedLog()) {
      EXPECT_EQ(line.find(kSecretMark), std::string::npos) << "secret in log: " << line;
    }
  }
};

// GoogleTest takes ownership of the environment. Registering it from a global's initialiser puts
// it in place before the tests run.
[[maybe_unused]] ::testing::Environment* const gGuard =
    ::testing::AddGlobalTestEnvironment(new LogGuard);

}  // namespace

std::vector<std::string> CapturedLog() {
  std::lock_guard lock(gLogMu);
  return lines();
}

namespace {

TEST(LogGuard, SignInAndFailuresAreLoggedWithoutSecrets) {
  FakeService service;
  auto client = NewClient(service);
  ASSERT_TRUE(client);
  // Marks where this test's lines begin, since the list holds those of earlier tests too.
  size_t before = CapturedLog().size();
  EXPECT_FALSE(client->sessions().Login(Context::Background(), kUser, "wrong-SECRET-9"));
  ASSERT_TRUE(client->sessions().Login(Context::Background(), kUser, kPassword));
  // Naming the current token as stale forces a renewal although the session is still valid.
  ASSERT_TRUE(client->sessions().Ensure(Context::Background(), service.LastToken()));
  EXPECT_FALSE(client->sessions().Logout(Context::Background()));
  std::vector<std::string> log = CapturedLog();
  std::string mine;
  for (size_t i = before; i < log.size(); ++i) mine += log[i];
  // Finding the expected messages first proves that lines were captured; otherwise the search for
  // secrets could pass on an empty log.
  EXPECT_NE(mine.find("apiclient: sign-in failed"), std::string::npos) << mine;
  EXPECT_NE(mine.find("apiclient: signed in"), std::string::npos) << mine;
  EXPECT_NE(mine.find("apiclient: session renewed"), std::string::npos) << mine;
  EXPECT_NE(mine.find("apiclient: signed out"), std::string::npos) << mine;
  EXPECT_EQ(mine.find(kSecretMark), std::string::npos) << mine;
}

}  // namespace
}  // namespace zelmar::apiclient::test
