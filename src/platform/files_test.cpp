/*
 * Runs the file helpers against a real temporary folder and checks what is left on disk. An Error
 * is true on failure, so ASSERT_FALSE around a call demands success and EXPECT_TRUE demands an
 * error. Inner blocks matter: leaving one runs the destructor whose effect the next lines check.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testsupport/test_folder.h"

namespace zelmar::platform {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t entries(const std::string& dir) {
  // Counts direct children only; the iterator skips "." and "..", so an empty folder gives 0.
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(TempFile, GoesAwayUnlessRenamedOrReleased) {
  testsupport::TestFolder dir;
  {
    TempFile dropped;
    ASSERT_FALSE(dropped.Create(dir.path(), ".tmp-", 0600));
    ASSERT_FALSE(dropped.Write("never kept"));
    EXPECT_TRUE(dropped.path().starts_with(dir.path() + "/.tmp-"));
    struct stat st {};
    ASSERT_EQ(::stat(dropped.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(entries(dir.path()), 0u);

  const std::string dst = dir / "kept";
  {
    TempFile renamed;
    ASSERT_FALSE(renamed.Create(dir.path(), ".tmp-", 0644));
    ASSERT_FALSE(renamed.Write("kept"));
    ASSERT_FALSE(renamed.Sync());
    ASSERT_FALSE(renamed.RenameTo(dst));
  }
  EXPECT_EQ(readFile(dir / "kept"), "kept");
  // One entry means the temporary name is gone and only the renamed file remains.
  EXPECT_EQ(entries(dir.path()), 1u);

  std::string released;
  {
    TempFile file;
    ASSERT_FALSE(file.Create(dir.path(), ".staging-", 0700));
    released = file.path();
    // Only the removal is given up; the descriptor is still closed at the end of the block.
    file.Release();
  }
  EXPECT_TRUE(fs::exists(released));

  // A rename that cannot happen still leaves no temporary file behind.
  {
    TempFile file;
    ASSERT_FALSE(file.Create(dir.path(), ".tmp-", 0600));
    EXPECT_TRUE(file.RenameTo(dir / "missing/parent"));
  }
  // The two are "kept" and the released file; the failed rename added none.
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(OutFile, CreatesOnlyWhatDoesNotExist) {
  testsupport::TestFolder dir;
  const std::string path = dir / "new";
  {
    OutFile out;
    ASSERT_FALSE(out.CreateExclusive(path, 0600));
    ASSERT_FALSE(out.Write("data"));
  }
  EXPECT_EQ(readFile(dir / "new"), "data");  // kept when the value goes

  OutFile again;
  EXPECT_TRUE(again.CreateExclusive(path, 0600));
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
  OutFile viaLink;
  // The link points to an existing file, but the link itself is enough for a refusal.
  EXPECT_TRUE(viaLink.CreateExclusive(dir / "link", 0600));
  EXPECT_FALSE(viaLink.Close());  // nothing open
  // Neither refused attempt may have truncated or changed the first file.
  EXPECT_EQ(readFile(dir / "new"), "data");
}

TEST(MkdirAll, CreatesParentsAndRefusesAFileInTheWay) {
  testsupport::TestFolder dir;
  // The doubled and the trailing slash must not produce empty folder names.
  ASSERT_FALSE(MkdirAll(dir / "a/b//c/", 0755));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_FALSE(MkdirAll(dir / "a/b", 0755));  // already there

  dir.write("file", "x");
  // The recursion reaches "file", finds that it is no folder and stops with an error before
  // creating anything.
  Error err = MkdirAll(dir / "file/below", 0755);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("file"), std::string::npos) << err.Message();

  ASSERT_FALSE(RemoveAll(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(RemoveAll(dir / "a"));  // gone already
  EXPECT_FALSE(SyncDir(dir.path()));
  // Unlike RemoveAll, SyncDir fails on a missing folder, because it has to open it.
  EXPECT_TRUE(SyncDir(dir / "absent"));
}

TEST(DirOf, IsTheFolderPart) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Covers a nested path, a child of the root, a bare name and a relative path; the root keeps its
  // slash instead of becoming empty.
  constexpr Case kCases[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"name", "."}, {"rel/name", "rel"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirOf(c.path), c.want);
  }
}

}  // namespace
}  // namespace zelmar::platform
