/*
 * Tests the user store in memory and through real files: which passwords verify, what Set refuses,
 * and what Save and Load do with good, malformed and missing files. The in-memory tests build
 * stores through Set, while the malformed files are written by hand to get past its checks. An
 * Error converts to true when something failed, so EXPECT_FALSE around Set or Save means that it
 * succeeded.
 */
#include "service/users.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "service/testing/test_support.h"
#include "testsupport/test_folder.h"

namespace zelmar::service {
namespace {

// Tests hash with the smallest accepted work factor, to stay fast.
constexpr int64_t kFast = 1000;

using TempDir = testsupport::TestFolder;

// Fixture with two users whose passwords differ, so a test can try one user's password on the
// other.
UserStore twoUsers() {
  UserStore users;
  EXPECT_FALSE(users.Set("dev", "correct horse", kFast));
  EXPECT_FALSE(users.Set("ana", "battery staple", kFast));
  return users;
}

// One sign-in attempt and whether it should succeed.
struct VerifyCase {
  std::string_view username;
  std::string_view password;
  bool want;
};

constexpr VerifyCase kVerifyCases[] = {
    {"dev", "correct horse", true},
    {"ana", "battery staple", true},
    {"dev", "correct horse ", false},  // passwords are used exactly as typed
    {"dev", "Correct horse", false},
    {"dev", "battery staple", false},  // another user's password
    {"dev", "", false},
    {"DEV", "correct horse", false},  // user names are exact
    {"nobody", "correct horse", false},
};

TEST(UserStore, VerifyAcceptsOnlyTheUsersOwnPassword) {
  UserStore users = twoUsers();
  for (const VerifyCase& c : kVerifyCases) {
    // Names the failing row in the test output, as "dev/correct horse".
    SCOPED_TRACE(std::string(c.username) + "/" + std::string(c.password));
    EXPECT_EQ(users.Verify(c.username, c.password), c.want);
  }
}

TEST(UserStore, SamePasswordGetsItsOwnSaltAndHash) {
  UserStore users;
  ASSERT_FALSE(users.Set("a", "same", kFast));
  ASSERT_FALSE(users.Set("b", "same", kFast));
  // Refers to the store's own vector, so no further Set may come between this line and the checks.
  const auto& u = users.Users();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_NE(u[0].Salt, u[1].Salt);
  EXPECT_NE(u[0].Hash, u[1].Hash);
  // Hexadecimal doubles the length: 16 salt bytes give 32 digits and 32 hash bytes give 64.
  EXPECT_EQ(u[0].Salt.size(), 32u);
  EXPECT_EQ(u[0].Hash.size(), 64u);
}

TEST(UserStore, SetOnAnExistingUserReplacesThePassword) {
  UserStore users = twoUsers();
  ASSERT_FALSE(users.Set("dev", "new secret", kFast));
  // Still two records: the existing one was overwritten, not joined by a second "dev".
  EXPECT_EQ(users.Users().size(), 2u);
  EXPECT_TRUE(users.Verify("dev", "new secret"));
  EXPECT_FALSE(users.Verify("dev", "correct horse"));
}

// Arguments Set must refuse, with the exact message. The name and password are owning strings
// because some rows build them at run time.
struct SetRefusal {
  std::string username;
  std::string password;
  int64_t iterations;
  std::string_view want;
};

TEST(UserStore, SetRefusesUnusableNamesPasswordsAndWorkFactors) {
  // Each row breaks a single rule, and the numeric ones miss by one: 65 name bytes, 1025 password
  // bytes, 999 iterations.
  const SetRefusal cases[] = {
      {"", "pw", kFast, "users: invalid user name"},
      {" dev", "pw", kFast, "users: invalid user name"},
      {"dev ", "pw", kFast, "users: invalid user name"},
      {"a\tb", "pw", kFast, "users: invalid user name"},
      {std::string(65, 'x'), "pw", kFast, "users: invalid user name"},
      {"dev", "", kFast, "users: invalid password"},
      {"dev", std::string(1025, 'p'), kFast, "users: invalid password"},
      {"dev", "pw", 999, "users: iterations out of range"},
  };
  for (const SetRefusal& c : cases) {
    SCOPED_TRACE(c.username);
    // A fresh store for each row, so Empty below proves that the refused call added nothing.
    UserStore users;
    Error err = users.Set(c.username, c.password, c.iterations);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(users.Empty());
  }
  // The longest name and password still allowed, 64 and 1024 bytes, pin the limits from the
  // accepted side.
  UserStore users;
  EXPECT_FALSE(users.Set(std::string(64, 'x'), std::string(1024, 'p'), kFast));
}

TEST(UserStore, SavedFileLoadsBackPrivateAndWithoutPasswords) {
  TempDir dir;
  std::string path = dir.path() + "/users.json";
  ASSERT_FALSE(twoUsers().Save(path));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testing::ReadFile(path);
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_EQ(text.find("battery staple"), std::string::npos);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  // Verifying after a reload shows that salt, hash and iteration count all survive the trip
  // through JSON.
  Result<UserStore> loaded = UserStore::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(loaded->Verify("dev", "correct horse"));
  EXPECT_TRUE(loaded->Verify("ana", "battery staple"));
  EXPECT_FALSE(loaded->Verify("ana", "correct horse"));
}

TEST(UserStore, SaveIntoAMissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  // Save does not create folders: making the temporary file already fails, and the system's "not
  // found" error stays recognisable through the added "users:" prefix.
  Error err = twoUsers().Save(dir.path() + "/missing/users.json");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNotExist())) << err.Message();
}

TEST(UserStore, LoadRefusesMalformedFiles) {
  // One valid record, used twice in a row to provoke the duplicate error and once alone at the end
  // as the accepted case.
  const std::string good =
      R"({"username":"dev","algorithm":"pbkdf2-sha256","iterations":1000,)"
      R"("salt":"00112233445566778899aabbccddeeff",)"
      R"("hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})";
  struct LoadCase {
    std::string text;
    std::string_view wantPart;
  };
  // Load reports the first failed check, so a row may hold a later fault as well: the md5 row also
  // has a one-byte hash, but the algorithm is checked earlier. Rows that break the JSON itself
  // expect only the common prefix.
  const LoadCase cases[] = {
      {"not json", "users: reading"},
      {R"({"users":{}})", "users: reading"},
      {R"({"users":[)" + good + "," + good + "]}", "appears twice"},
      {R"({"users":[{"username":"dev","algorithm":"md5","iterations":1000,"salt":"00112233445566778899aabbccddeeff","hash":"00"}]})",
       "unsupported algorithm \"md5\""},
      {R"({"users":[{"username":"dev","algorithm":"pbkdf2-sha256","iterations":10,"salt":"00112233445566778899aabbccddeeff","hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]})",
       "iterations out of range"},
      {R"({"users":[{"username":"dev","algorithm":"pbkdf2-sha256","iterations":1000,"salt":"zz","hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]})",
       "invalid salt"},
      {R"({"users":[{"username":"dev","algorithm":"pbkdf2-sha256","iterations":1000,"salt":"00112233445566778899aabbccddeeff","hash":"0011"}]})",
       "invalid hash"},
      {R"({"users":[{"username":"","algorithm":"pbkdf2-sha256","iterations":1000,"salt":"00112233445566778899aabbccddeeff","hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]})",
       "invalid user name"},
  };
  TempDir dir;
  std::string path = dir.path() + "/users.json";
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // Load opens it. Truncating removes the previous row's text.
    std::ofstream(path, std::ios::trunc) << c.text;
    Result<UserStore> loaded = UserStore::Load(path);
    ASSERT_FALSE(loaded);
    // Searches for a part of the message, because the full text also contains the temporary
    // folder's path.
    EXPECT_NE(loaded.error().Message().find(c.wantPart), std::string::npos)
        << loaded.error().Message();
  }
  // The same record on its own must load; otherwise the refusals above could come from a fault in
  // the shared text.
  std::ofstream(path, std::ios::trunc) << R"({"users":[)" + good + "]}";
  EXPECT_TRUE(UserStore::Load(path));
}

TEST(UserStore, LoadOfAMissingFileIsNotExist) {
  // Neither the folder nor the file is expected to exist, so opening fails before any JSON is
  // read.
  Result<UserStore> loaded = UserStore::Load("/nonexistent/zelmar/users.json");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), ErrNotExist())) << loaded.error().Message();
}

}  // namespace
}  // namespace zelmar::service
