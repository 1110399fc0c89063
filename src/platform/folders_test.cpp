/*
 * Checks the folder lookups and the executable search against real files, links and child
 * processes in a test folder. The folder lookups get an explicit environment through
 * FolderOptions, so the account running the tests does not affect them; LookPath is tested on the
 * real $PATH. The table tests use SCOPED_TRACE to name the failing row. For UserDir, a shell
 * script plays xdg-user-dir, and the file holds other paths than the script prints, so a result
 * shows which source gave it.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/internal/exe_link.h"
#include "platform/process.h"
#include "testsupport/test_folder.h"

namespace zelmar::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::TestFolder;

// Rows without a usable HOME still expect a configuration folder when XDG_CONFIG_HOME is absolute,
// which shows that UserConfigDir turns to HOME second. A trailing slash is kept by HomeDir but not
// doubled in the joined path.
TEST(Folders, HomeAndConfigFolderFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    std::string_view home;    // empty: HomeDir fails
    std::string_view config;  // empty: UserConfigDir fails
  };
  const Case cases[] = {
      {"both set", {"HOME=/home/ada", "XDG_CONFIG_HOME=/cfg/ada"}, "/home/ada", "/cfg/ada"},
      {"only home", {"HOME=/home/ada"}, "/home/ada", "/home/ada/.config"},
      {"home with a trailing slash", {"HOME=/home/ada/"}, "/home/ada/", "/home/ada/.config"},
      {"empty config", {"HOME=/home/ada", "XDG_CONFIG_HOME="}, "/home/ada", "/home/ada/.config"},
      {"relative config is ignored",
       {"HOME=/home/ada", "XDG_CONFIG_HOME=cfg"},
       "/home/ada",
       "/home/ada/.config"},
      {"only config", {"XDG_CONFIG_HOME=/cfg/ada"}, "", "/cfg/ada"},
      {"relative home", {"HOME=home/ada"}, "", ""},
      {"empty home, relative config", {"HOME=", "XDG_CONFIG_HOME=cfg"}, "", ""},
      {"neither", {"PATH=/usr/bin"}, "", ""},
      {"a longer name is another variable", {"HOMEDIR=/home/ada", "HOME_X=/x"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderOptions options{c.env};
    Result<std::string> home = HomeDir(options);
    Result<std::string> config = UserConfigDir(options);
    if (c.home.empty()) {
      ASSERT_FALSE(home);
      // The prefix fits both refusals, the unset or empty HOME and the relative one.
      EXPECT_TRUE(home.error().Message().starts_with("platform: $HOME is not"));
    } else {
      EXPECT_EQ(home.value_or("error"), c.home);
    }
    if (c.config.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().Message(),
                "platform: neither $XDG_CONFIG_HOME nor $HOME is an absolute path");
    } else {
      EXPECT_EQ(config.value_or("error"), c.config);
    }
  }
}

TEST(Folders, ExecutablePathIsThisProgram) {
  Result<std::string> path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().Message();
  ASSERT_TRUE(path->starts_with('/'));
  struct stat self {};
  struct stat found {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  ASSERT_EQ(::stat(path->c_str(), &found), 0);
  // Device and inode together identify a file, so this ties the path to the running program itself
  // and not merely to a file that exists.
  EXPECT_EQ(found.st_dev, self.st_dev);
  EXPECT_EQ(found.st_ino, self.st_ino);
}

TEST(Folders, ExecutableLinkOfARemovedFileKeepsItsPath) {
  // What the updater sees once a new build has been renamed over the running one.
  TestFolder dir;
  std::string program = dir / "program";
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  // exec makes the background shell become the program, so the pid from $! is the program's own.
  // The wait keeps the launcher, and with it RunProcess, going until the program ends or the
  // context is cancelled.
  std::string launcher = dir.script("launch.sh", "exec \"$1\" 30 & echo $!; wait");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  std::mutex mu;
  std::condition_variable cv;
  std::string out;  // guarded by mu
  // RunProcess blocks until the script ends, so it needs its own thread while the test looks at
  // /proc.
  std::thread runner([&] {
    RunProcess(ctx, {launcher, {program}},
               [&](std::string_view chunk) {
                 std::lock_guard lock(mu);
                 out.append(chunk);
                 cv.notify_all();
               },
               {})
        .IgnoreError();
  });
  std::string pid;
  {
    std::unique_lock lock(mu);
    // The pid may arrive in pieces, so the line feed marks it as whole. After 20 s the test goes
    // on regardless, and a pid still empty is caught by the assertion further down.
    cv.wait_for(lock, 20s, [&] { return out.ends_with('\n'); });
    pid = out.substr(0, out.find('\n'));
  }
  std::string link = "/proc/" + pid + "/exe";
  // The pid is printed before the background shell has executed the program.
  Result<std::string> before = internal::ReadExeLink(link);
  // Allows about 10 s (2000 times 5 ms) for the exec to happen; until then the link names the
  // shell.
  for (int i = 0; i < 2000 && before.value_or("") != program; ++i) {
    std::this_thread::sleep_for(5ms);
    before = internal::ReadExeLink(link);
  }
  // Removing the file makes the kernel add " (deleted)" to the link, which ReadExeLink must take
  // off.
  std::filesystem::remove(program);
  Result<std::string> after = internal::ReadExeLink(link);
  // The thread is stopped and joined before the next ASSERT, as an early return with a joinable
  // std::thread would end the whole test program.
  cancel();
  runner.join();

  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(before.value_or(before.error().Message()), program);
  EXPECT_EQ(after.value_or(after.error().Message()), program);
  Result<std::string> missing = internal::ReadExeLink(dir / "no-link");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

// Folders for the search: an executable, a file without execute bits, a
// folder of the same name and a link to the executable.
class LookPathTest : public ::testing::Test {
 protected:
  // The name "tool" exists in four folders in different shapes, so the order of a search path
  // decides which are passed over and which is returned.
  LookPathTest() {
    dir_.script("exec/tool", "exit 0");
    dir_.write("plain/tool", "exit 0", 0644);
    std::filesystem::create_directories(dir_ / "folder/tool");
    std::filesystem::create_directories(dir_ / "link");
    std::filesystem::create_symlink(dir_ / "exec/tool", dir_ / "link/tool");
    std::filesystem::create_directories(dir_ / "empty");
  }

  TestFolder dir_;
};

TEST_F(LookPathTest, SearchesLikeAShell) {
  struct Case {
    std::string_view name;
    std::string tool;
    std::string searchPath;
    std::string want;           // the path found; empty when the search fails
    const Error* is = nullptr;  // a fixed error the failure matches
  };
  const std::string exec = dir_ / "exec";
  const std::string plain = dir_ / "plain";
  const std::string folder = dir_ / "folder";
  const std::string link = dir_ / "link";
  const std::string empty = dir_ / "empty";
  // Binary / binds tighter than +, so dir_ / "nowhere" is joined before the ":" is added. For a
  // name with a slash the list is a decoy: plain/tool is refused although exec, where tool can
  // run, is listed.
  const Case cases[] = {
      {"found", "tool", exec, exec + "/tool"},
      {"first match wins", "tool", link + ":" + exec, link + "/tool"},
      {"skips a file it may not execute", "tool", plain + ":" + exec, exec + "/tool"},
      {"skips a folder", "tool", folder + ":" + exec, exec + "/tool"},
      {"skips missing folders", "tool", dir_ / "nowhere" + ":" + empty + ":" + exec,
       exec + "/tool"},
      {"trailing separator", "tool", exec + "/:", exec + "/tool"},
      {"nothing usable", "tool", plain + ":" + folder + ":" + empty, "", &ErrExecutableNotFound()},
      {"no search path", "tool", "", "", &ErrExecutableNotFound()},
      {"empty name", "", exec, "", &ErrExecutableNotFound()},
      {"a path is checked as it is", exec + "/tool", empty, exec + "/tool"},
      {"a link path is kept", link + "/tool", "", link + "/tool"},
      {"a missing path", dir_ / "exec/none", exec, "", &ErrNotExist()},
      {"a path it may not execute", plain + "/tool", exec, "", &ErrPermission()},
      {"a folder path", folder + "/tool", exec, "", &ErrPermission()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> found = LookPathIn(c.tool, c.searchPath);
    if (!c.want.empty()) {
      // error() is read only on failure, because value_or evaluates its argument in both cases.
      EXPECT_EQ(found.value_or(found ? "" : found.error().Message()), c.want);
      continue;
    }
    ASSERT_FALSE(found) << *found;
    EXPECT_TRUE(found.error().Message().starts_with("exec: \"" + c.tool + "\": "))
        << found.error().Message();
    EXPECT_TRUE(Is(found.error(), *c.is)) << found.error().Message();
  }
}

TEST_F(LookPathTest, NotFoundAlsoMatchesNotExist) {
  Result<std::string> found = LookPathIn("tool", dir_ / "empty");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "exec: \"tool\": executable file not found in $PATH");
  EXPECT_TRUE(Is(found.error(), ErrNotExist()));
}

TEST(Folders, LookPathUsesOurPath) {
  // Needs a machine whose PATH has sh in a folder given by an absolute path.
  Result<std::string> sh = LookPath("sh");
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_TRUE(sh->starts_with('/'));
  EXPECT_TRUE(sh->ends_with("/sh"));
}

// A user configuration folder with a user-dirs.dirs, and options that point
// the lookups at it and at a fake xdg-user-dir.
class UserDirTest : public ::testing::Test {
 protected:
  // The list is also the child's environment, so PATH is there for the commands the fake scripts
  // run, and HOME for the one that echoes it. XDG_CONFIG_HOME leads to the file WriteDirs makes.
  FolderOptions Options(std::string xdgUserDir) const {
    return {std::vector<std::string>{"HOME=/home/ada", "XDG_CONFIG_HOME=" + dir_ / "config",
                                     "PATH=/usr/bin:/bin"},
            std::move(xdgUserDir)};
  }
  // Options whose xdg-user-dir cannot be started, so only the file counts.
  FolderOptions FileOnly() const { return Options(dir_ / "no-xdg-user-dir"); }
  void WriteDirs(std::string_view content) const { dir_.write("config/user-dirs.dirs", content); }

  TestFolder dir_;
};

TEST_F(UserDirTest, ReadsTheUserDirsFile) {
  struct Case {
    std::string_view name;
    std::string_view content;
    std::string_view documents;
    std::string_view desktop;
  };
  const Case cases[] = {
      {"as written by xdg-user-dirs-update",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n",
       "/home/ada/Documents", "/home/ada/Desktop"},
      {"absolute", "XDG_DOCUMENTS_DIR=\"/data/docs\"\nXDG_DESKTOP_DIR=\"/data/desk\"\n",
       "/data/docs", "/data/desk"},
      {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/ada", ""},
      {"indented, no final line feed", "  \tXDG_DESKTOP_DIR=\"$HOME/Stuff\"", "",
       "/home/ada/Stuff"},
      {"escapes", "XDG_DOCUMENTS_DIR=\"/d/\\\"q\\\" \\$x \\\\ \\n\"\n", "/d/\"q\" $x \\ \\n", ""},
      {"unquoted", "XDG_DOCUMENTS_DIR=/plain/docs # a comment\n", "/plain/docs", ""},
      {"the last line wins", "XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n",
       "/second", ""},
      {"a later unusable line clears it",
       "XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"Documents\"\n", "", ""},
      {"commented out", "#XDG_DOCUMENTS_DIR=\"/commented\"\n", "", ""},
      {"relative", "XDG_DOCUMENTS_DIR=\"Documents\"\n", "", ""},
      {"another variable", "XDG_DOCUMENTS_DIR=\"$HOMEDIR/docs\"\n", "", ""},
      {"a longer key", "XDG_DOCUMENTS_DIRS=\"/docs\"\nXDG_DOCUMENTS_DIR_X=\"/x\"\n", "", ""},
      {"spaces around the sign", "XDG_DOCUMENTS_DIR = \"/docs\"\n", "", ""},
      {"unterminated quote", "XDG_DOCUMENTS_DIR=\"/docs\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDirs(c.content);
    // Both kinds are read from the same content, so a row also shows that a line for one does not
    // answer for the other.
    EXPECT_EQ(UserDir(Context::Background(), UserDirKind::kDocuments, FileOnly()), c.documents);
    EXPECT_EQ(UserDir(Context::Background(), UserDirKind::kDesktop, FileOnly()), c.desktop);
  }
}

TEST_F(UserDirTest, FindsTheFileThroughTheConfigFolder) {
  // This file and the next hold different paths, so the answer tells which configuration folder
  // was used.
  dir_.write("home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  WriteDirs("XDG_DOCUMENTS_DIR=\"/from/xdg/config/home\"\n");
  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    std::string want;
  };
  const std::string home = dir_ / "home";
  const Case cases[] = {
      {"XDG_CONFIG_HOME",
       {"HOME=" + home, "XDG_CONFIG_HOME=" + dir_ / "config"},
       "/from/xdg/config/home"},
      {"HOME/.config", {"HOME=" + home}, home + "/Docs"},
      {"HOME/.config, relative XDG_CONFIG_HOME",
       {"HOME=" + home, "XDG_CONFIG_HOME=config"},
       home + "/Docs"},
      {"$HOME in the file, no HOME", {"XDG_CONFIG_HOME=" + home + "/.config"}, ""},
      {"no folder at all", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row's empty list is still a present Env, so the lookups see no variables at all and
    // do not turn to the process environment.
    FolderOptions options{c.env, dir_ / "no-xdg-user-dir"};
    EXPECT_EQ(UserDir(Context::Background(), UserDirKind::kDocuments, options), c.want);
  }
}

TEST_F(UserDirTest, TakesXdgUserDirWhenItAnswersWithAPath) {
  WriteDirs("XDG_DOCUMENTS_DIR=\"/file/docs\"\nXDG_DESKTOP_DIR=\"/file/desk\"\n");
  struct Case {
    std::string_view name;
    std::string_view body;  // the fake xdg-user-dir
    std::string_view documents;
    std::string_view desktop;
  };
  // "two lines" keeps a line feed between its paths after trimming and is refused; "a line feed
  // inside" has only blanks after it and trims to /tool/a. "endless" prints 200000 slashes, which
  // would pass as an absolute path, so the 65536-byte limit is what rejects it. "failed" and
  // "killed" print a good path first, so the exit status alone rules them out.
  const Case cases[] = {
      {"its answer", "echo \"/tool/$1\"", "/tool/DOCUMENTS", "/tool/DESKTOP"},
      {"trimmed", "printf '  /tool/x \\t\\n\\n'", "/tool/x", "/tool/x"},
      {"with our environment", "echo \"$HOME/Docs\"", "/home/ada/Docs", "/home/ada/Docs"},
      {"a trailing slash stays", "echo /tool/x/", "/tool/x/", "/tool/x/"},
      {"relative", "echo tool/x", "/file/docs", "/file/desk"},
      {"nothing", "exit 0", "/file/docs", "/file/desk"},
      {"failed", "echo /tool/x; exit 1", "/file/docs", "/file/desk"},
      {"killed", "echo /tool/x; kill -TERM $$", "/file/docs", "/file/desk"},
      {"garbage", "printf '\\001\\377 no path'", "/file/docs", "/file/desk"},
      {"two lines", "printf '/tool/a\\n/tool/b\\n'", "/file/docs", "/file/desk"},
      {"a line feed inside", "printf '/tool/a\\n \\n'", "/tool/a", "/tool/a"},
      {"endless", "head -c 200000 /dev/zero | tr '\\0' /", "/file/docs", "/file/desk"},
      {"only on stderr", "echo /tool/x >&2", "/file/docs", "/file/desk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderOptions options = Options(dir_.script("xdg-user-dir", c.body));
    EXPECT_EQ(UserDir(Context::Background(), UserDirKind::kDocuments, options), c.documents);
    EXPECT_EQ(UserDir(Context::Background(), UserDirKind::kDesktop, options), c.desktop);
  }
}

TEST_F(UserDirTest, GivesUpOnASlowXdgUserDirAfterTheLimit) {
  WriteDirs("XDG_DOCUMENTS_DIR=\"/file/docs\"\n");
  FolderOptions options = Options(dir_.script("xdg-user-dir", "sleep 30; echo /tool/late"));
  auto start = std::chrono::steady_clock::now();
  std::string got = UserDir(Context::Background(), UserDirKind::kDocuments, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, "/file/docs");
  // The lower bound shows that the script was waited for and not skipped; the upper one, 18 s,
  // leaves room for a slow machine yet stays below the script's 30 s.
  EXPECT_GE(took, kUserDirLookupLimit);
  EXPECT_LT(took, kUserDirLookupLimit + 15s);  // not the fake's 30 s
}

TEST_F(UserDirTest, EndedContextSkipsXdgUserDir) {
  WriteDirs("XDG_DOCUMENTS_DIR=\"/file/docs\"\n");
  std::string mark = dir_ / "ran";
  FolderOptions options = Options(dir_.script("xdg-user-dir", "touch " + mark + "; echo /tool/x"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the script must not start; the file is still read because that
  // step takes no context.
  cancel();
  EXPECT_EQ(UserDir(ctx, UserDirKind::kDocuments, options), "/file/docs");
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace zelmar::platform
