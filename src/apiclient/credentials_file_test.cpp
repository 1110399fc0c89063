/*
 * Runs CredentialsFile against real files in a test folder. The first test puts a table of files
 * through Load and compares either the record or the start of the refusal. The second saves over
 * an existing file, loads the record back, clears it twice and then saves into a folder that does
 * not exist.
 */
#include "apiclient/credentials_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testsupport/test_folder.h"

namespace zelmar::apiclient {
namespace {

namespace fs = std::filesystem;

// Must decode to the Login that the tests compare with. The word SECRET in the password is what
// the leak check searches for.
constexpr std::string_view kRecord = R"({"username":"ada","password":"pw-SECRET-7"})";

// Masks off the file type bits, so that the result compares directly with a value such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CredentialsFile, ReadsOnlyAFileItsOwnerAloneCanReach) {
  testsupport::TestFolder dir("zelmar-credentials");
  const std::string file = dir / "login.json";
  struct Case {
    std::string name;
    std::function<void()> make;
    // Matched as a prefix, so a case may leave out the tail, as "not a record" does with the
    // decoder's own message.
    std::string refusal;  // empty: read
  };
  // 0400 is read although its owner cannot write it, and 0620 is refused for a single group bit:
  // only access by others counts.
  const Case kCases[] = {
      {"mode 0600", [&] { dir.write("login.json", kRecord, 0600); }, ""},
      {"mode 0400", [&] { dir.write("login.json", kRecord, 0400); }, ""},
      {"mode 0644", [&] { dir.write("login.json", kRecord, 0644); },
       "credentials file " + file +
           ": can be read or written by others (mode 0644); make it its owner's only: chmod 600 " +
           file},
      {"mode 0620", [&] { dir.write("login.json", kRecord, 0620); },
       "credentials file " + file +
           ": can be read or written by others (mode 0620); make it its owner's only: chmod 600 " +
           file},
      {"a symbolic link",
       [&] {
         // The target is a good record of mode 0600, so the refusal can only come from the link.
         dir.write("real.json", kRecord, 0600);
         fs::create_symlink(dir / "real.json", file);
       },
       "credentials file " + file + ": is a symbolic link; name the file itself"},
      {"a folder", [&] { fs::create_directory(file); },
       "credentials file " + file + ": is not a regular file"},
      {"another user's",
       [&] {
         dir.write("login.json", kRecord, 0600);
         // Only root can give a file away; as anyone else it stays ours and is read.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() == 0 ? "credentials file " + file + ": belongs to another user" : ""},
      {"not a record", [&] { dir.write("login.json", R"(["pw-SECRET-7"])", 0600); },
       "credentials file " + file + ": is not a sign-in"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Frees the path for the next make, as create_symlink fails on an existing entry. remove_all
    // takes a folder too, and removes a link without touching its target.
    fs::remove_all(file);
    c.make();
    Result<wire::Login> got = CredentialsFile(file).Load(Context::Background());
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, (wire::Login{"ada", "pw-SECRET-7"}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCredentialsFile()));
    EXPECT_EQ(got.error().Message().substr(0, c.refusal.size()), c.refusal);
    // Matters most for "not a record", where the password was read and the decoder failed on it.
    EXPECT_EQ(got.error().Message().find("SECRET"), std::string::npos) << got.error().Message();
  }

  // No file holds nothing: signing in is then asked for.
  fs::remove_all(file);
  Result<wire::Login> none = CredentialsFile(file).Load(Context::Background());
  ASSERT_TRUE(none) << none.error().Message();
  // Load succeeds with an empty Login here, so a caller must look at the record to tell that
  // nothing is stored.
  EXPECT_EQ(*none, wire::Login{});
}

TEST(CredentialsFile, SavesForItsOwnerOnlyAndClears) {
  testsupport::TestFolder dir("zelmar-credentials");
  const std::string file = dir / "login.json";
  // An earlier file that others could read is replaced, not rewritten in place.
  dir.write("login.json", "old", 0644);
  CredentialsFile store(file);
  // An Error tests true when it holds a failure, so false means that the save succeeded.
  ASSERT_FALSE(store.Save(Context::Background(), {"ada", "pw-SECRET-7"}));
  // The mode comes from the new file renamed into place; writing into the old one would have kept
  // 0644.
  EXPECT_EQ(ModeOf(file), 0600u);
  Result<wire::Login> got = store.Load(Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (wire::Login{"ada", "pw-SECRET-7"}));
  // Nothing is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const fs::directory_entry& e : fs::directory_iterator(dir.path()))
    ++entries;
  // Save makes its temporary file in this same folder, so a leftover would count as a second
  // entry.
  EXPECT_EQ(entries, 1u);

  EXPECT_FALSE(store.Clear(Context::Background()));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.Clear(Context::Background()));  // nothing left is success

  // With no parent folder the temporary file cannot be created, and that error must still arrive
  // wrapped in ErrCredentialsFile.
  Error err = CredentialsFile(dir / "no-such-folder/login.json")
                  .Save(Context::Background(), {"ada", "pw-SECRET-7"});
  EXPECT_TRUE(Is(err, ErrCredentialsFile())) << err.Message();
}

}  // namespace
}  // namespace zelmar::apiclient
