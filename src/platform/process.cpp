#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/defer.h"
#include "platform/folders.h"

extern char** environ;

namespace zelmar::platform {

namespace {

// One read from a pipe; also the most the spawner holds at any time.
constexpr size_t kChunkBytes = 64 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A started child and what the cancellation callback shares with the poll loop.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Kills and reaps a child that is still unreaped (an exception from a
  // sink), so that no path leaves a zombie.
  ~Child() {
    {
      std::lock_guard lock(mu_);
      if (pid_ > 0 && !reaped_) {
        killGroup();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
      }
    }
    registration_.Stop();
    closeFd(wake_);
  }

  // Binds the child to `ctx`: when it ends, the group is killed at once and
  // the poll loop is woken.
  Error bind(const Context& ctx, pid_t pid) {
    pid_ = pid;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Error::FromErrno("eventfd", "", errno);
    registration_ = ctx.OnDone([this] { onContextDone(); });
    return Error();
  }

  int wakeFd() const { return wake_; }

  // Waits for the child to exit and reaps it; returns its wait status.
  Result<int> reap() {
    // Wait without reaping first: while the child is an unreaped zombie its
    // pid cannot be reused, so a kill from onContextDone cannot reach a
    // stranger's process group.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Only a SIGCHLD set to SIG_IGN elsewhere lets the kernel reap it first.
    int waitErrno = got < 0 ? errno : 0;
    reaped_ = true;
    if (waitErrno != 0) return Fail(Error::FromErrno("wait", "", waitErrno));
    return status;
  }

  // Whether the context ended while the child was unreaped.
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

 private:
  void onContextDone() {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return;
      killed_ = true;
      killGroup();
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // The group takes the grandchildren; the pid itself covers a child that
  // moved to another group.
  void killGroup() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  pid_t pid_ = -1;
  int wake_ = -1;
  CallbackRegistration registration_;

  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
  bool killed_ = false;  // guarded by mu_
};

// A null-terminated array for posix_spawn; the strings stay owned by the command.
std::vector<char*> cStrings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> out;
  out.reserve(rest.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& s : rest) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads what is there from `fd` into `sink`; false at the end of the stream.
bool drain(int fd, const OutputSink& sink, std::vector<char>& buf) {
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) {
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
}

ExitStatus statusFrom(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.Exited = true;
    out.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.Signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  if (Exited) return "exit status " + std::to_string(Code);
  const char* descr = ::sigdescr_np(Signal);
  if (!descr) return "signal: signal " + std::to_string(Signal);
  // "signal: killed", "signal: terminated".
  std::string text = descr;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return "signal: " + text;
}

Result<ExitStatus> RunProcess(const Context& ctx, const ProcessSpec& cmd,
                              const OutputSink& stdoutSink, const OutputSink& stderrSink) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (cmd.Path.empty()) return Fail(Error::New("exec: no command"));

  std::string path = cmd.Path;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path);
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }
  if (!cmd.Dir.empty()) {
    // posix_spawn reports a failed chdir as if the executable were missing.
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return Fail(Error::FromErrno("chdir", cmd.Dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("chdir", cmd.Dir, ENOTDIR));
  }

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  Defer closePipes([&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
  });
  if (stdoutSink && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    return Fail(Error::FromErrno("pipe", "", errno));
  }
  if (stderrSink && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return Fail(Error::FromErrno("pipe", "", errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  Defer destroySpawnState([&] {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  });

  // Each call only records an action; the first failure (ENOMEM) is kept.
  int setupErr = 0;
  auto check = [&setupErr](int r) {
    if (r != 0 && setupErr == 0) setupErr = r;
  };
  check(::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (stdoutSink) {
    check(::posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO));
  } else {
    check(::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
  }
  if (stderrSink) {
    check(::posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO));
  } else {
    check(::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  }
  // Descriptors other libraries opened without O_CLOEXEC stay with us.
  check(::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
  if (!cmd.Dir.empty()) check(::posix_spawn_file_actions_addchdir_np(&actions, cmd.Dir.c_str()));

  // A group of its own, so one kill reaches the grandchildren; default
  // signal handling and an empty mask, so that what this process ignores or
  // blocks (SIGPIPE, the signals a shutdown thread waits for) does not reach
  // the child.
  sigset_t defaults;
  sigset_t noMask;
  sigfillset(&defaults);
  sigemptyset(&noMask);
  check(::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  check(::posix_spawnattr_setpgroup(&attr, 0));
  check(::posix_spawnattr_setsigdefault(&attr, &defaults));
  check(::posix_spawnattr_setsigmask(&attr, &noMask));
  if (setupErr != 0) return Fail(Error::FromErrno("posix_spawn setup", path, setupErr));

  std::vector<char*> argv = cStrings(&cmd.Path, cmd.Args);
  std::vector<char*> envp;
  if (cmd.Env) envp = cStrings(nullptr, *cmd.Env);

  Child child;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                         cmd.Env ? envp.data() : environ);
  if (rc != 0) return Fail(Error::FromErrno("exec", path, rc));

  // Only the child writes into the pipes; our copies would keep them open.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);

  Error bindErr = child.bind(ctx, pid);
  if (bindErr) return Fail(bindErr);  // ~Child kills and reaps
  if (cmd.Started) cmd.Started(pid);

  struct Stream {
    int* fd;
    const OutputSink* sink;
  };
  const Stream streams[] = {{&outPipe[0], &stdoutSink}, {&errPipe[0], &stderrSink}};
  std::vector<char> buf(kChunkBytes);
  while (outPipe[0] >= 0 || errPipe[0] >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    fds[n++] = {child.wakeFd(), POLLIN, 0};
    for (const Stream& s : streams) {
      if (*s.fd >= 0) fds[n++] = {*s.fd, POLLIN, 0};
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", "", errno));  // ~Child kills and reaps
    }
    // The child is already killed; its output no longer matters.
    if (fds[0].revents != 0) break;
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      for (const Stream& s : streams) {
        if (*s.fd == fds[i].fd && !drain(*s.fd, *s.sink, buf)) closeFd(*s.fd);
      }
    }
  }
  // Closing our ends makes a writer that outlived the kill fail instead of block.
  closeFd(outPipe[0]);
  closeFd(errPipe[0]);

  Result<int> status = child.reap();
  if (child.killed()) return Fail(ctx.Err());
  if (!status) return Fail(status.error());
  return statusFrom(*status);
}

Result<ProcessOutput> RunProcessOutput(const Context& ctx, const ProcessSpec& cmd,
                                       const OutputSink& stderrSink) {
  ProcessOutput out;
  Result<ExitStatus> status = RunProcess(
      ctx, cmd, [&](std::string_view chunk) { out.Stdout.append(chunk); }, stderrSink);
  if (!status) return Fail(status.error());
  out.Status = *status;
  return out;
}

}  // namespace zelmar::platform
