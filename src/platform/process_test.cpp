/*
 * Exercises RunProcess and RunProcessOutput against real children. Most tests write a small shell
 * script into the fixture's folder, run it and compare the collected output and ExitStatus with
 * what the script must have produced. Runs expected to finish by themselves get their context from
 * Guard; tests about cancelling build their own. Processes that cannot be awaited with waitpid,
 * such as grandchildren, are followed through /proc instead. After each test the fixture asks the
 * kernel whether this process still has children, so a test must join its threads and reap its own
 * forks before it returns.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "testsupport/test_folder.h"

namespace zelmar::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::TestFolder;

// Everything one run produced. When `err` is set, `status` keeps its defaults (Exited false, Code
// -1), while `out` and `errText` still hold whatever the sinks received before the failure.
struct Outcome {
  Error err;
  ExitStatus status;
  std::string out;
  std::string errText;
};

Outcome RunChild(const Context& ctx, const ProcessSpec& cmd) {
  Outcome o;
  // The sinks append to `o` without a lock. That is enough because both run on the calling thread,
  // and each caller, including those in the threaded test, has its own Outcome.
  Result<ExitStatus> r = RunProcess(
      ctx, cmd, [&](std::string_view c) { o.out.append(c); },
      [&](std::string_view c) { o.errText.append(c); });
  if (r) {
    o.status = *r;
  } else {
    o.err = r.error();
  }
  return o;
}

// A bound on every run, so a deadlock fails the test instead of hanging it.
CancelableContext Guard() {
  return WithTimeout(Context::Background(), 60s);
}

// Whether `pid` is a live process (a zombie counts as ended).
bool Alive(pid_t pid) {
  // For a pid that no longer exists the file does not open, so getline fails and the answer is
  // false, the same as for a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The second field is the command name in parentheses, and the name may itself contain spaces or
  // ")". Searching from the end finds the real closing one: in "42 (a) b) S 1" the last ")" is
  // followed by a space and then the state letter, hence close + 2.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

// Polls /proc every 5 ms, which also works for processes that are not our children. Liveness is
// tested before the clock, so a process that is already gone passes whatever the limit.
bool EndsWithin(pid_t pid, Clock::duration limit) {
  Clock::time_point until = Clock::now() + limit;
  while (Alive(pid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every test must leave no child of ours behind, running or unreaped.
class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    errno = 0;
    // With WNOHANG there are three answers: a pid for a child that ended unreaped, 0 for one still
    // running, and -1 with ECHILD when there are no children at all. Only the last one passes. The
    // pid -1 covers children started by any thread of this process.
    pid_t left = ::waitpid(-1, nullptr, WNOHANG);
    EXPECT_EQ(left, -1) << "a child was left behind: " << left;
    EXPECT_EQ(errno, ECHILD);
  }

  TestFolder dir_;
};

TEST_F(ProcessTest, DeliversBothStreamsCompletelyWhateverTheOrder) {
  struct Case {
    std::string_view name;
    std::string_view body;
  };
  // A reader that drains one stream before the other deadlocks on the first
  // two; the third interleaves 64 KiB pieces.
  constexpr std::string_view kMiB = "1048576";
  // The size reaches the script as $1. The interleaved case ignores it and writes 16 pieces of
  // 65536 bytes per stream, which is also 1048576, so the same size checks fit all three.
  const Case cases[] = {
      {"stderr first", "head -c $1 /dev/zero | tr '\\0' e >&2; head -c $1 /dev/zero | tr '\\0' o"},
      {"stdout first", "head -c $1 /dev/zero | tr '\\0' o; head -c $1 /dev/zero | tr '\\0' e >&2"},
      {"interleaved",
       "i=0; while [ $i -lt 16 ]; do\n"
       "  head -c 65536 /dev/zero | tr '\\0' o\n"
       "  head -c 65536 /dev/zero | tr '\\0' e >&2\n"
       "  i=$((i+1))\n"
       "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Guard();
    Outcome o = RunChild(ctx, {dir_.script("noisy.sh", c.body), {std::string(kMiB)}});
    ASSERT_TRUE(o.err.Ok()) << o.err.Message();
    EXPECT_TRUE(o.status.Success());
    EXPECT_EQ(o.out.size(), 1u << 20);
    // tr turned every zero byte into the letter of its stream, so a byte that strayed from the
    // other stream, or was damaged on the way, shows up here even when the sizes match.
    EXPECT_EQ(o.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(o.errText.size(), 1u << 20);
    EXPECT_EQ(o.errText.find_first_not_of('e'), std::string::npos);
  }
}

TEST_F(ProcessTest, DeliversOutputBeforeTheChildExits) {
  // The child waits for a file that only the sink creates, after seeing the
  // first line: a spawner that held output back until the end would hang.
  std::string flag = dir_ / "flag";
  std::string script = dir_.script(
      "handshake.sh", "echo ready; while [ ! -e \"$1\" ]; do sleep 0.01; done; echo done");
  auto [ctx, cancel] = Guard();
  std::string out;
  Result<ExitStatus> r = RunProcess(ctx, {script, {flag}},
                                    [&](std::string_view chunk) {
                                      out.append(chunk);
                                      // Tests the text gathered so far rather than the chunk,
                                      // because a chunk may end in the middle of a line. Later
                                      // chunks create the flag file again, which changes nothing
                                      // for the script.
                                      if (out.starts_with("ready\n")) std::ofstream{flag};
                                    },
                                    {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Success());
  EXPECT_EQ(out, "ready\ndone\n");
}

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    std::string_view body;
    bool exited;
    int code;
    int signal;
    std::string_view text;
  };
  // $$ is the shell's own pid, so the signal ends the very process RunProcess waits for and Code
  // keeps its -1. 255 is the largest code a process can report, which guards against reading it as
  // a negative number.
  const Case cases[] = {
      {"exit 0", true, 0, 0, "exit status 0"},
      {"exit 2", true, 2, 0, "exit status 2"},
      {"exit 255", true, 255, 0, "exit status 255"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", false, -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", false, -1, SIGINT, "signal: interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto [ctx, cancel] = Guard();
    Outcome o = RunChild(ctx, {dir_.script("end.sh", c.body)});
    ASSERT_TRUE(o.err.Ok()) << o.err.Message();
    EXPECT_EQ(o.status.Exited, c.exited);
    EXPECT_EQ(o.status.Code, c.code);
    EXPECT_EQ(o.status.Signal, c.signal);
    EXPECT_EQ(o.status.String(), c.text);
    EXPECT_EQ(o.status.Success(), c.exited && c.code == 0);
  }
}

TEST_F(ProcessTest, StartedGetsTheChildsOwnPidWhileItRuns) {
  auto [ctx, cancel] = Guard();
  // exec replaces the shell with sleep under the same pid. The number echoed is therefore still
  // the child's, and SIGTERM ends sleep itself instead of a shell that would leave sleep behind.
  ProcessSpec cmd{dir_.script("pid.sh", "echo $$; exec sleep 30")};
  pid_t started = -1;
  cmd.Started = [&](pid_t pid) {
    started = pid;
    EXPECT_TRUE(Alive(pid));
    // The caller can signal the child through it: the run then ends by that signal.
    ::kill(pid, SIGTERM);
  };
  Outcome o = RunChild(ctx, cmd);
  ASSERT_TRUE(o.err.Ok()) << o.err.Message();
  EXPECT_EQ(o.status.Signal, SIGTERM);
  // The shell may not have printed before the signal arrived; when it did,
  // the pid is the one Started received.
  if (!o.out.empty()) {
    EXPECT_EQ(o.out, std::to_string(started) + "\n");
  }
  EXPECT_GT(started, 0);
}

TEST_F(ProcessTest, ChildGetsDefaultSignalHandlingWhateverWeIgnoreOrBlock) {
  // Servers ignore SIGPIPE and shutdown threads block SIGTERM; neither may
  // reach the child, or it would survive these signals and exit 0.
  struct sigaction ignore {};
  struct sigaction previous {};
  // An ignored signal stays ignored across exec, unlike a handler, which exec resets. Without a
  // reset in the child, SIG_IGN set here would reach the script.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block;
  sigset_t oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The mask belongs to the calling thread and also survives exec. RunChild is called on this same
  // thread, so this is the mask a child would inherit.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

  const std::pair<std::string_view, int> cases[] = {{"kill -PIPE $$", SIGPIPE},
                                                    {"kill -TERM $$", SIGTERM}};
  for (const auto& [body, signal] : cases) {
    SCOPED_TRACE(body);
    auto [ctx, cancel] = Guard();
    Outcome o = RunChild(ctx, {dir_.script("signal.sh", std::string(body) + "; exit 0")});
    ASSERT_TRUE(o.err.Ok()) << o.err.Message();
    EXPECT_EQ(o.status.Signal, signal) << o.status.String();
  }

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(ProcessTest, PassesArgumentsVerbatimAfterThePathAsArgvZero) {
  // printf repeats its format for each argument, so every argument gets its own bracketed line and
  // an empty one still shows as "[]". Had a shell handled the arguments on the way, "two words"
  // would fill two lines and $HOME and * would arrive expanded.
  std::string script = dir_.script("args.sh", "printf '[%s]\\n' \"$0\" \"$@\"");
  auto [ctx, cancel] = Guard();
  Outcome o = RunChild(ctx, {script, {"-n", "two words", "", "$HOME", "*"}});
  ASSERT_TRUE(o.err.Ok()) << o.err.Message();
  EXPECT_EQ(o.out, "[" + script + "]\n[-n]\n[two words]\n[]\n[$HOME]\n[*]\n");
}

TEST_F(ProcessTest, EnvironmentIsInheritedOrReplacedWhole) {
  // HOME, unlike PATH, gets no default from the shell when it is missing.
  std::string script = dir_.script(
      "env.sh", "printf '%s|%s|%s' \"${ZELMAR_A-unset}\" \"${ZELMAR_B-unset}\" \"${HOME-unset}\"");
  const char* ourHome = std::getenv("HOME");
  struct Case {
    std::string_view name;
    std::optional<std::vector<std::string>> env;
    std::string want;
  };
  // An absent list and an empty one mean different things: nullopt hands on our variables, an
  // empty vector leaves the child with none. The form ${NAME-unset} prints "unset" only for a
  // missing variable, not for an empty one. The first case needs ZELMAR_A and ZELMAR_B to be unset
  // in the environment the tests run in.
  const Case cases[] = {
      {"inherited", std::nullopt, std::string("unset|unset|") + (ourHome ? ourHome : "unset")},
      {"replaced", std::vector<std::string>{"ZELMAR_A=1", "ZELMAR_B=two words"},
       "1|two words|unset"},
      {"empty", std::vector<std::string>{}, "unset|unset|unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Guard();
    Outcome o = RunChild(ctx, {script, {}, "", c.env});
    ASSERT_TRUE(o.err.Ok()) << o.err.Message();
    EXPECT_EQ(o.out, c.want);
  }
}

TEST_F(ProcessTest, RunsInTheWorkingFolder) {
  std::string inner = dir_ / "inner";
  dir_.script("inner/here.sh", "pwd -P");
  // pwd -P prints the physical path with symbolic links resolved, so the expected folders must be
  // free of links for the comparison to hold.
  std::string absolute = dir_.script("pwd.sh", "pwd -P");
  struct Case {
    std::string_view name;
    ProcessSpec cmd;
    std::string want;
  };
  // "./here.sh" exists in `inner`, so the second case starts only when the path is resolved after
  // the change of folder. The third leaves Dir empty and must end up where the test itself runs.
  const Case cases[] = {
      {"absolute path", {absolute, {}, inner}, inner + "\n"},
      {"path relative to the folder", {"./here.sh", {}, inner}, inner + "\n"},
      {"our own folder", {absolute}, std::filesystem::current_path().string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Guard();
    Outcome o = RunChild(ctx, c.cmd);
    ASSERT_TRUE(o.err.Ok()) << o.err.Message();
    EXPECT_EQ(o.out, c.want);
  }
}

TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
  auto [ctx, cancel] = Guard();
  // cat ends at once on an empty input; on an inherited terminal or pipe it would wait.
  Outcome cat = RunChild(ctx, {"/bin/cat"});
  ASSERT_TRUE(cat.err.Ok()) << cat.err.Message();
  EXPECT_TRUE(cat.status.Success());
  EXPECT_EQ(cat.out, "");
  // /proc/self is readlink's own entry, so this prints what its descriptor 0 refers to. That tells
  // the null device from any other empty input, which cat alone cannot do.
  Outcome link = RunChild(ctx, {"/bin/readlink", {"/proc/self/fd/0"}});
  ASSERT_TRUE(link.err.Ok()) << link.err.Message();
  EXPECT_EQ(link.out, "/dev/null\n");
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // F_DUPFD returns the lowest free descriptor from 200 up, with close-on-exec clear, so it would
  // survive exec unless the child closes it. The high number keeps clear of low descriptors the
  // shell may open for itself.
  int leaky = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 200);  // no O_CLOEXEC
  ASSERT_GE(leaky, 200);
  std::string script =
      dir_.script("fd.sh", "if [ -e /proc/$$/fd/$1 ]; then echo open; else echo closed; fi");
  auto [ctx, cancel] = Guard();
  Outcome o = RunChild(ctx, {script, {std::to_string(leaky)}});
  ::close(leaky);
  ASSERT_TRUE(o.err.Ok()) << o.err.Message();
  EXPECT_EQ(o.out, "closed\n");
}

TEST_F(ProcessTest, DiscardsAStreamWithoutASink) {
  // readlink writes to the collected stdout but reports where its stderr leads, so the second line
  // of output shows that a stream without a sink goes to /dev/null and not into a pipe nobody
  // reads.
  std::string script = dir_.script("both.sh", "echo out; echo err >&2; readlink /proc/self/fd/2");
  auto [ctx, cancel] = Guard();
  Result<ProcessOutput> r = RunProcessOutput(ctx, {script});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Status.Success());
  EXPECT_EQ(r->Stdout, "out\n/dev/null\n");
}

TEST_F(ProcessTest, StartFailuresAreErrors) {
  std::string file = dir_.write("plain.txt", "not a folder");
  struct Case {
    std::string_view name;
    ProcessSpec cmd;
    const Error* is;  // a fixed error the failure must match, if any
    std::string wantMessage;
  };
  // The start of each message names the step that failed: "chdir" for the folder, even though
  // /bin/true itself could start, and "exec" for the executable. Executing a folder yields EACCES,
  // which is why that case expects a permission error and not a missing file.
  const Case cases[] = {
      {"missing executable",
       {dir_ / "missing"},
       &ErrNotExist(),
       "exec " + (dir_ / "missing") + ": no such file or directory"},
      {"bare name not on PATH",
       {"zelmar-no-such-program"},
       &ErrExecutableNotFound(),
       "exec: \"zelmar-no-such-program\": executable file not found in $PATH"},
      {"folder as executable",
       {dir_.path()},
       &ErrPermission(),
       "exec " + dir_.path() + ": permission denied"},
      {"missing working folder",
       {"/bin/true", {}, dir_ / "nowhere"},
       &ErrNotExist(),
       "chdir " + (dir_ / "nowhere") + ": no such file or directory"},
      {"file as working folder",
       {"/bin/true", {}, file},
       nullptr,
       "chdir " + file + ": not a directory"},
      {"no executable", {""}, nullptr, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Guard();
    Outcome o = RunChild(ctx, c.cmd);
    // An Error converts to true when it holds a failure, whereas a Result converts to true on
    // success.
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.Message(), c.wantMessage);
    if (c.is) {
      EXPECT_TRUE(Is(o.err, *c.is));
    }
    // A name not found is also a file that does not exist.
    if (c.is == &ErrExecutableNotFound()) {
      EXPECT_TRUE(Is(o.err, ErrNotExist()));
    }
  }
}

TEST_F(ProcessTest, EndingTheContextKillsTheWholeGroupAtOnce) {
  struct Case {
    std::string_view name;
    std::string_view body;  // prints "<child pid> <grandchild pid>" first
  };
  // Each case makes RunProcess wait for something else. In the second the child has exited, but
  // its sleep keeps the pipes open, so only the kill of the group brings end of file. In the third
  // the pipes close early while the child lives on, so the context must also be heeded while
  // waiting for the exit. $! is the pid of the background sleep.
  const Case cases[] = {
      {"child waiting for its grandchild", "sleep 30 & echo \"$$ $!\"; wait"},
      {"child gone, grandchild holding the pipes", "sleep 30 & echo \"$$ $!\"; exit 0"},
      {"child running with its pipes closed",
       "sleep 30 >/dev/null 2>&1 & echo \"$$ $!\"; exec >/dev/null 2>&1; wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = dir_.script("sleeper.sh", c.body);
    auto [ctx, cancel] = WithCancel(Context::Background());

    std::mutex mu;
    std::condition_variable cv;
    std::string out;               // guarded by mu
    // Read by the test only after join(), which orders the read after this write, so it needs no
    // lock.
    Clock::time_point canceledAt;  // written by the canceller before it cancels
    std::thread canceller([&] {
      {
        std::unique_lock lock(mu);
        // The predicate is checked before waiting, so a line that arrived earlier is not missed.
        // After 20 s the thread goes on and cancels anyway: a script that printed nothing still
        // ends, and the pid checks below then fail.
        cv.wait_for(lock, 20s, [&] { return out.find('\n') != std::string::npos; });
      }
      // Gives the script time to move on from its echo to the wait, exit or redirection that the
      // case is about.
      std::this_thread::sleep_for(50ms);
      canceledAt = Clock::now();
      cancel();
    });
    Result<ExitStatus> r = RunProcess(ctx, {script},
                                      [&](std::string_view chunk) {
                                        std::lock_guard lock(mu);
                                        out.append(chunk);
                                        cv.notify_all();
                                      },
                                      {});
    Clock::time_point returnedAt = Clock::now();
    // The join stands before the first ASSERT because a failing ASSERT returns from the test, and
    // destroying a thread that was never joined terminates the program.
    canceller.join();

    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Message();
    // At once: a kill and a reap take well under a millisecond; the bound
    // leaves room for a loaded machine.
    EXPECT_LT(returnedAt - canceledAt, 100ms);
    RecordProperty(std::string(c.name), std::to_string((returnedAt - canceledAt) / 1us) + "us");

    pid_t child = 0;
    pid_t grandchild = 0;
    std::istringstream(out) >> child >> grandchild;
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    errno = 0;
    // -1 with ECHILD means the pid is no longer a child of ours: RunProcess had collected it
    // before it returned.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);  // reaped already
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(Alive(child));
    // The grandchild was never a child of this process, so waitpid cannot confirm its end. It gets
    // a time limit because SIGKILL has been sent but its end need not be visible yet.
    EXPECT_TRUE(EndsWithin(grandchild, 10s));
  }
}

// A parent killed outright (SIGKILL, the OOM killer) runs no cleanup of its
// own: its children must end with it, also one started just as it died.
TEST_F(ProcessTest, ChildDiesWithAParentKilledOutright) {
  // With 200 ms the child is long settled when its parent dies; with 0 ms the kill follows as soon
  // as its pid has arrived here.
  for (const std::chrono::milliseconds killAfter : {200ms, 0ms}) {
    SCOPED_TRACE(killAfter.count());
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    // The forked copy plays the application: it calls RunProcess and is then killed, while this
    // process survives to watch the child. The copy must leave through _exit, or it would run on
    // into the remaining tests.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      ::close(pids[0]);
      ProcessSpec spec{"/bin/sleep", {"60"}};
      spec.Started = [&](pid_t child) {
        [[maybe_unused]] ssize_t n = ::write(pids[1], &child, sizeof child);
      };
      RunProcess(Context::Background(), spec, {}, {}).IgnoreError();
      ::_exit(0);
    }
    ::close(pids[1]);
    pid_t child = 0;
    pollfd ready{pids[0], POLLIN, 0};
    // A parent that died without writing also makes poll return 1, through the hangup, because our
    // copy of the write end is closed. The read then returns 0 and fails the size check instead of
    // blocking.
    ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the parent started no child";
    ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pids[0]);
    std::this_thread::sleep_for(killAfter);
    ::kill(parent, SIGKILL);
    // The forked parent is a child of this process and has to be reaped here, or TearDown would
    // find it.
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    EXPECT_TRUE(EndsWithin(child, 10s)) << "the child outlived its parent";
    // Only needed when the expectation above failed: it keeps the 60 s sleep from outliving the
    // test.
    if (Alive(child)) ::kill(child, SIGKILL);
  }
}

TEST_F(ProcessTest, DeadlineEndsTheRunWithDeadlineExceeded) {
  std::string script = dir_.script("sleep.sh", "exec sleep 30");
  Clock::time_point start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Outcome o = RunChild(ctx, {script});
  EXPECT_TRUE(Is(o.err, ErrDeadlineExceeded())) << o.err.Message();
  EXPECT_LT(Clock::now() - start, 20s);  // far below the child's 30 s
}

TEST_F(ProcessTest, EndedContextRunsNothing) {
  std::string mark = dir_ / "ran";
  std::string script = dir_.script("touch.sh", "touch \"$1\"");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Outcome o = RunChild(ctx, {script, {mark}});
  // A child that was started and then killed would give the same error, so the test also looks for
  // the file the script would have created.
  EXPECT_TRUE(Is(o.err, ErrCanceled())) << o.err.Message();
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(ProcessTest, SinkThatThrowsLeavesNoChildBehind) {
  // The fixture's check that no child is left unreaped is the assertion here.
  std::string script = dir_.script("chatty.sh", "echo first; exec sleep 30");
  auto [ctx, cancel] = Guard();
  bool threw = false;
  try {
    RunProcess(ctx, {script}, [](std::string_view) { throw std::runtime_error("sink failed"); }, {})
        .IgnoreError();
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
}

TEST_F(ProcessTest, ManyThreadsSpawnAtOnce) {
  // Scripts are written before any thread spawns: a child started while
  // another script is still open for writing could not execute it.
  std::string echo = dir_.script("echo.sh", "printf '%s' \"$1\"; printf '%s' \"$1\" >&2");
  std::string sleeper = dir_.script("sleeper.sh", "exec sleep 30");
  constexpr int kThreads = 8;
  constexpr int kRuns = 24;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The script paths are captured
    // by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Picks runs 5, 11, 17 and 23, so 4 of the 24 runs in each thread, 32 of 192 in all, end
        // by timeout.
        if (i % 6 == 5) {
          // Cancellations interleave with the other threads' spawns.
          auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
          Outcome o = RunChild(ctx, {sleeper});
          EXPECT_TRUE(Is(o.err, ErrDeadlineExceeded())) << o.err.Message();
          continue;
        }
        // Each run gets its own word, such as "thread3-run7", so output that reached the wrong
        // caller fails the comparison.
        std::string word = "thread" + std::to_string(t) + "-run" + std::to_string(i);
        auto [ctx, cancel] = Guard();
        Outcome o = RunChild(ctx, {echo, {word}});
        EXPECT_TRUE(o.err.Ok()) << o.err.Message();
        EXPECT_TRUE(o.status.Success());
        EXPECT_EQ(o.out, word);
        EXPECT_EQ(o.errText, word);
      }
    });
  }
  // TearDown looks at the children of the whole process, so no thread may still be running one by
  // then.
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace zelmar::platform
