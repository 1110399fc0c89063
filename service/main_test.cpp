// The zelmar-service program itself: adding users and the first run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/process.h"
#include "service/testing/test_support.h"
#include "service/users.h"
#include "testsupport/test_folder.h"

namespace zelmar::service {
namespace {

using TempDir = testsupport::TestFolder;

// exitCode stays -1 unless RunProcess succeeds and reports Exited, so a program that could not be
// started or was killed matches none of the codes 0, 1 and 2 expected below.
struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

ProgramRun runService(std::vector<std::string> args, std::vector<std::string> env) {
  env.push_back("PATH=/usr/bin:/bin");
  ProgramRun run;
  // Both callbacks append, so output that arrives in several pieces ends up whole in out and err.
  Result<platform::ExitStatus> status = platform::RunProcess(
      Context::Background(), {.Path = ZELMAR_SERVICE_BINARY, .Args = std::move(args), .Env = env},
      [&](std::string_view c) { run.out += c; }, [&](std::string_view c) { run.err += c; });
  if (status && status->Exited) run.exitCode = status->Code;
  return run;
}

TEST(ServiceProgram, AddUserStoresAHashNotThePassword) {
  TempDir dir;
  std::string users = dir.path() + "/users.json";
  // 1000 iterations keep the test quick, and it is the lowest count accepted:
  // RefusesBadCommandLines shows 999 refused.
  ProgramRun first = runService({"adduser", "--users", users, "--hash-iterations", "1000", "ana"},
                                {"ZELMAR_SERVICE_PASSWORD=pw one"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // The second user goes into the file the first run made. Both are verified below, so adduser
  // must add to the file and not replace it.
  ProgramRun second = runService({"adduser", "--users", users, "--hash-iterations", "1000", "bo"},
                                 {"ZELMAR_SERVICE_PASSWORD=pw two"});
  ASSERT_EQ(second.exitCode, 0) << second.err;

  Result<UserStore> store = UserStore::Load(users);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_TRUE(store->Verify("ana", "pw one"));
  EXPECT_TRUE(store->Verify("bo", "pw two"));
  // Both passwords begin with "pw ", so one search covers the two of them.
  EXPECT_EQ(testing::ReadFile(users).find("pw "), std::string::npos);
  EXPECT_EQ(first.err.find("pw one"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode; what is left must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No password, no user: standard input is empty here.
  ProgramRun none = runService({"adduser", "--users", users, "cy"}, {});
  EXPECT_EQ(none.exitCode, 2);
  // An empty password is what cy would have if the empty input had been accepted.
  EXPECT_FALSE(UserStore::Load(users)->Verify("cy", ""));
}

TEST(ServiceProgram, FirstRunCreatesOneUserWithAPasswordShownOnce) {
  TempDir dir;
  std::string users = dir.path() + "/config/users.json";
  // A missing model stops the program right after the users file is made.
  ProgramRun run = runService({"--users", users, "--model", dir.path() + "/no-model", "--listen",
                               "127.0.0.1:0", "--first-user", "lead", "--hash-iterations", "1000"},
                              {});
  EXPECT_EQ(run.exitCode, 1);
  std::smatch m;
  // This has to be an ASSERT because m[1] is read next. The matches in m point into run.err, which
  // must not change before the password is copied out.
  ASSERT_TRUE(
      std::regex_search(run.err, m, std::regex("password ([0-9a-f]{24}) \\(shown only now\\)")))
      << run.err;
  std::string password = m[1];
  Result<UserStore> store = UserStore::Load(users);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_TRUE(store->Verify("lead", password));
  // Standard output carries the log; the password is not in it.
  EXPECT_NE(run.out.find("speech model unusable"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(password), std::string::npos);

  // A second run keeps the file and says nothing about passwords.
  ProgramRun again = runService({"--users", users, "--model", dir.path() + "/no-model"}, {});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err.find("password"), std::string::npos) << again.err;
  // The old password still verifies, so the second run did not replace the stored hash.
  EXPECT_TRUE(UserStore::Load(users)->Verify("lead", password));
}

TEST(ServiceProgram, RefusesBadCommandLines) {
  // Each row breaks one rule: no arguments, an option without its value, a zero lifetime, an
  // unknown option, too few iterations, an unknown command, and adduser without a name.
  const std::vector<std::string> cases[] = {
      {},
      {"--users"},
      {"--users", "/tmp/x.json", "--token-hours", "0"},
      {"--users", "/tmp/x.json", "--bogus"},
      {"--users", "/tmp/x.json", "--hash-iterations", "999"},
      {"frobnicate", "--users", "/tmp/x.json"},
      {"adduser", "--users", "/tmp/x.json"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "" : args.back());
    // The password is set for every row. Without it the adduser row could exit with 2 for the
    // missing password and hide whether the missing name was noticed.
    ProgramRun run = runService(args, {"ZELMAR_SERVICE_PASSWORD=pw"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelmar::service
