/*
 * Exercises the standard runner with real child processes: tests write small shell scripts into a
 * temporary folder, run them through Run or Output, and compare the lines, bytes or error that
 * come back. Failures are read back as a RunError payload, while a cancelled run must give the
 * token's error and no RunError. The cancellation test also shares a pid file between the script,
 * a cancelling thread and the final check that the child is gone. The last three tests start no
 * child and feed the path, tail and line helpers directly.
 */
#include "ffmpeg/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ffmpeg/internal/output_buffers.h"
#include "ffmpeg/testing/test_media.h"

namespace zelmar::ffmpeg {
namespace {

using testing::TempDir;

// Writes an executable shell script and returns its absolute path.
std::string WriteScript(const TempDir& dir, std::string_view name, std::string_view body) {
  std::string path = dir / name;
  // The temporary stream closes at the end of this statement. The script must be flushed and no
  // longer open for writing before it is run, since Linux refuses to execute a file that is still
  // open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A script that writes `bytes` bytes of x to standard error, then
// `trailer` (a printf format), then exits with `code`.
std::string NoisyScript(const TempDir& dir, int bytes, std::string_view trailer, int code) {
  // The filler is one repeated letter, so a single search can show that nothing else got into the
  // captured tail. The escapes in `trailer` are doubled in C++ and turned into real line breaks by
  // the shell's printf.
  return WriteScript(dir, "noisy",
                     "head -c " + std::to_string(bytes) +
                         " /dev/zero | tr '\\0' 'x' >&2\nprintf '" + std::string(trailer) +
                         "' >&2\nexit " + std::to_string(code));
}

struct TailCase {
  int stderrBytes;
  std::string_view trailer;
  int exitCode;
  std::string_view wantHead;  // the message up to the captured output
  size_t wantTailBytes;       // how much of the output follows it
};

constexpr TailCase kTailCases[] = {
    {0, "", 1, "ffmpeg probe failed (exit 1)", 0},                 // no colon without output
    {100, "\\r\\n\\n", 3, "ffmpeg probe failed (exit 3): ", 100},  // line breaks removed
    {20000, "", 2, "ffmpeg probe failed (exit 2): ", 8192},        // only the last 8192 bytes
    // The line breaks count in the 8192 bytes kept, then leave the text.
    {20000, "\\n\\n", 2, "ffmpeg probe failed (exit 2): ", 8190},
};

TEST(Runner, FailureMessageCarriesStatusAndStderrTail) {
  TempDir dir;
  for (const TailCase& c : kTailCases) {
    SCOPED_TRACE(c.stderrBytes);
    std::string script = c.stderrBytes == 0
                             ? WriteScript(dir, "quiet", "exit " + std::to_string(c.exitCode))
                             : NoisyScript(dir, c.stderrBytes, c.trailer, c.exitCode);
    Result<std::string> out =
        StandardRunner()->Output(Context::Background(), "probe", "", {script});
    ASSERT_FALSE(out.has_value());
    const std::string& msg = out.error().Message();
    // Only the first 80 characters are printed on failure, because the message can carry about 8
    // KB of filler.
    EXPECT_TRUE(msg.starts_with(c.wantHead)) << msg.substr(0, 80);
    EXPECT_EQ(msg.size() - c.wantHead.size(), c.wantTailBytes);
    // With no output the search starts at the very end of the message and finds nothing, so the
    // quiet case passes here too.
    EXPECT_EQ(msg.find_first_not_of('x', c.wantHead.size()), std::string::npos);
    const RunError* runErr = As<RunError>(out.error());
    ASSERT_NE(runErr, nullptr);
    EXPECT_EQ(runErr->Stage, "probe");
    EXPECT_EQ(runErr->ExitCode, c.exitCode);
    EXPECT_EQ(runErr->Stderr.size(), c.wantTailBytes);
  }
}

// The empty list is refused before any spawn; the missing file and the one without the execute bit
// fail in the spawner. In each case no exit status was ever obtained, so the code keeps its
// initial -1, and with no standard error the message ends without a colon.
TEST(Runner, StartFailuresAreRunErrorsWithTheirCause) {
  TempDir dir;
  std::string notExecutable = dir / "plain";
  std::ofstream(notExecutable) << "not a program\n";
  struct Case {
    std::vector<std::string> args;
    std::string_view wantCause;  // a prefix of the cause's message
  };
  const Case cases[] = {
      {{}, "ffmpeg: executable not found"},
      {{dir / "missing"}, "exec "},
      {{notExecutable}, "exec "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "<empty>" : c.args[0]);
    Error err = StandardRunner()->Run(Context::Background(), "render", "", c.args, nullptr);
    const RunError* runErr = As<RunError>(err);
    ASSERT_NE(runErr, nullptr) << err.Message();
    EXPECT_EQ(err.Message(), "ffmpeg render failed (exit -1)");
    EXPECT_EQ(runErr->ExitCode, -1);
    EXPECT_TRUE(runErr->Stderr.empty());
    EXPECT_TRUE(runErr->Err.Message().starts_with(c.wantCause)) << runErr->Err.Message();
    // The cause stays reachable through the error itself.
    ASSERT_EQ(err.Causes().size(), 1u);
    EXPECT_EQ(err.Causes()[0].Message(), runErr->Err.Message());
  }
}

// The shell kills itself, so the status has no exit code and -1 is reported. The token is still
// live, which is why the result is a RunError and not a cancellation; the text written before the
// kill is kept.
TEST(Runner, KilledBySignalWithoutCancellationIsExitMinusOne) {
  TempDir dir;
  std::string script = WriteScript(dir, "suicide", "echo dying >&2\nkill -9 $$");
  Error err = StandardRunner()->Run(Context::Background(), "render", "", {script}, nullptr);
  const RunError* runErr = As<RunError>(err);
  ASSERT_NE(runErr, nullptr) << err.Message();
  EXPECT_EQ(runErr->ExitCode, -1);
  EXPECT_EQ(err.Message(), "ffmpeg render failed (exit -1): dying");
}

// Signal 0 delivers nothing and only tests that the pid exists. It also succeeds for a zombie, so
// a false result shows that the child was waited for as well as killed.
bool ProcessAlive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Polls for about 5 seconds (500 tries, 10 ms apart). The shell creates the file before echo fills
// it, so an empty file counts as not ready; 0 means that no pid appeared.
pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(Runner, CancellationKillsTheChildAndReturnsTheTokensError) {
  TempDir dir;
  std::string pidFile = dir / "pid";
  // exec keeps the pid: the sleeping program is the child itself.
  std::string script =
      WriteScript(dir, "sleeper", "echo $$ > " + pidFile + "\necho started\nexec sleep 60");
  for (bool lineMode : {true, false}) {
    SCOPED_TRACE(lineMode ? "Run" : "Output");
    // A pid left from the first pass would let the canceller fire before the second child has
    // started.
    std::filesystem::remove(pidFile);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Waiting for the pid makes the cancellation land while the child is running, not before the
    // start, which is a separate path in the runner.
    std::thread canceller([&, cancel = cancel] {
      if (ReadPid(pidFile) != 0) cancel();
    });
    Error err;
    if (lineMode) {
      err = StandardRunner()->Run(ctx, "render", "", {script}, nullptr);
    } else {
      Result<std::string> out = StandardRunner()->Output(ctx, "render", "", {script});
      if (!out) err = out.error();
    }
    // Joined before the assertions, since an ASSERT that returns early would destroy a joinable
    // thread and terminate the program.
    canceller.join();
    EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
    EXPECT_EQ(As<RunError>(err), nullptr);
    pid_t pid = ReadPid(pidFile);
    ASSERT_NE(pid, 0);
    // The child was reaped before the call returned: its pid is gone.
    EXPECT_FALSE(ProcessAlive(pid));
  }
}

// The script's only effect is the marker file, so its absence shows that the runner returned
// before spawning.
TEST(Runner, TokenAlreadyDoneStartsNothing) {
  TempDir dir;
  std::string marker = dir / "ran";
  std::string script = WriteScript(dir, "touch", "touch " + marker);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = StandardRunner()->Run(ctx, "render", "", {script}, nullptr);
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Runner, SuccessBeforeCancellationStaysSuccess) {
  TempDir dir;
  std::string script = WriteScript(dir, "ok", "echo fine");
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::string> out = StandardRunner()->Output(ctx, "probe", "", {script});
  cancel();
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "fine\n");
}

// Covers a CRLF ending, an empty line, which is delivered, and a last line without a line feed,
// which Finish hands over. The warning on standard error neither mixes with the lines nor turns
// exit 0 into a failure.
TEST(Runner, RunStreamsLinesInOrder) {
  TempDir dir;
  std::string script =
      WriteScript(dir, "lines", "printf 'a=1\\r\\nb=2\\n\\nlast'\necho warn >&2\nexit 0");
  std::vector<std::string> lines;
  Error err = StandardRunner()->Run(Context::Background(), "render", "", {script},
                                    [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "b=2", "", "last"}));
}

// The long line is three times kMaxLineBytes; the bare echo ends it, so that "after" starts a line
// of its own.
TEST(Runner, OverlongLineIsDroppedWithoutBlockingTheChild) {
  TempDir dir;
  // 3 MiB without a line feed, far more than a pipe holds, then a normal line.
  std::string script = WriteScript(
      dir, "long", "echo before\nhead -c 3145728 /dev/zero | tr '\\0' 'y'\necho\necho after");
  std::vector<std::string> lines;
  Error err = StandardRunner()->Run(Context::Background(), "render", "", {script},
                                    [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "after"}));
  // Without a callback the output is still read to its end.
  err = StandardRunner()->Run(Context::Background(), "render", "", {script}, nullptr);
  EXPECT_FALSE(err) << err.Message();
}

// Output has no line limit: 300000 bytes without a line feed come back whole, although they exceed
// the usual pipe capacity and so arrive in pieces.
TEST(Runner, OutputReturnsTheWholeStandardOutput) {
  TempDir dir;
  std::string script = WriteScript(dir, "big", "head -c 300000 /dev/zero | tr '\\0' 'z'");
  Result<std::string> out =
      StandardRunner()->Output(Context::Background(), "grab-frame", "", {script});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->size(), 300000u);
}

TEST(Runner, RelativeExecutableWithWorkingFolderIsMadeAbsolute) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "work");
  WriteScript(dir, "bin/tool", "pwd");
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  // bin/tool names a file in our folder, not in the child's.
  Result<std::string> out =
      StandardRunner()->Output(Context::Background(), "render", dir / "work", {"bin/tool"});
  // The working folder belongs to the whole process, so it is put back before an ASSERT can leave
  // the test early.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The script prints its own folder, which shows that the child ran in `work` although its
  // executable was found from ours.
  EXPECT_EQ(*out, dir / "work" + "\n");
}

TEST(AbsoluteExecutable, OnlyRelativePathsWithASlashChange) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string exe;
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {"bin/ffmpeg", "/w", cwd + "/bin/ffmpeg"},
      {"./ffmpeg", "/w", cwd + "/ffmpeg"},
      {"bin/ffmpeg", "", "bin/ffmpeg"},  // no working folder: as given
      {"ffmpeg", "/w", "ffmpeg"},        // bare names stay for the search path
      {"/usr/bin/ffmpeg", "/w", "/usr/bin/ffmpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " in " + c.dir);
    std::vector<std::string> args = {c.exe, "-i", "x"};
    std::vector<std::string> got = internal::absoluteExecutable(args, c.dir);
    EXPECT_EQ(got, (std::vector<std::string>{c.want, "-i", "x"}));
    EXPECT_EQ(args[0], c.exe);  // the caller's list is not changed
  }
}

// Write reports the full length even when bytes are discarded. With a limit of 8, "ij" pushes out
// "ab", and a ten-byte write keeps just its own last 8. The final three line breaks then take
// three of the 8 places, leaving "56789".
TEST(ErrWriter, KeepsExactlyTheLastBytesAcrossWrites) {
  internal::errWriter w(8);
  EXPECT_EQ(w.Write("abc"), 3u);
  EXPECT_EQ(w.Write("defgh"), 5u);
  EXPECT_EQ(w.String(), "abcdefgh");
  EXPECT_EQ(w.Write("ij"), 2u);
  EXPECT_EQ(w.String(), "cdefghij");
  EXPECT_EQ(w.Write("0123456789"), 10u);
  EXPECT_EQ(w.String(), "23456789");
  EXPECT_EQ(w.Write("\r\n\n"), 3u);
  EXPECT_EQ(w.String(), "56789");  // trailing line breaks dropped from the text only
}

// With a limit of 4, "abc" has its CR and LF split between two chunks, "abcd" is exactly at the
// limit and passes, and "tail" has no line feed and appears only through Finish.
TEST(LineSplitter, LinesAcrossChunksAndTheLimit) {
  std::vector<std::string> lines;
  LineCallback cb = [&](std::string_view l) { lines.emplace_back(l); };
  internal::lineSplitter s(cb, 4);
  for (std::string_view chunk : {"ab", "c\r", "\nabcd\n", "abcde", "fgh\nok\r\n", "tail"}) {
    s.Write(chunk);
  }
  s.Finish();
  // "abcdefgh" is over the limit and dropped; the lines around it survive.
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "abcd", "ok", "tail"}));
}

}  // namespace
}  // namespace zelmar::ffmpeg
