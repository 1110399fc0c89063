#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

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

// What the child does between vfork and exec.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out;          // the pipe for standard output, or -1 for /dev/null
  int err;          // the same for standard error
  const char* dir;  // the working folder, or null
  pid_t parent;
  int report;  // where a failed step's errno goes
};

// Only system calls: the child shares this process's memory until it execs,
// and another thread may hold any lock of the C library.
[[noreturn]] void runChild(const ChildPlan& p) {
  auto fail = [&p](int err) {
    [[maybe_unused]] ssize_t n = ::write(p.report, &err, sizeof err);
    ::_exit(127);
  };
  // Killed with the thread that waits for it. The parent may have died
  // before the request was made; the child then has another parent already.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != p.parent) ::_exit(127);
  // A group of its own, so one kill reaches the grandchildren.
  if (::setpgid(0, 0) != 0) fail(errno);
  // Default handling of every signal and an empty mask, so that what this
  // process ignores or blocks (SIGPIPE, the signals a shutdown thread waits
  // for) does not reach the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) fail(errno);
  for (auto [from, to] : {std::pair{p.out, STDOUT_FILENO}, std::pair{p.err, STDERR_FILENO}}) {
    int fd = from >= 0 ? from : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, to) < 0) fail(errno);
  }
  // Descriptors other libraries opened without O_CLOEXEC stay with us; the
  // report pipe stays open until the exec.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = STDERR_FILENO + 1; fd < 65536; ++fd) {
      if (fd != p.report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (p.dir && ::chdir(p.dir) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  fail(errno);
  ::_exit(127);
}

// vfork returns twice; alone in a function of its own, no local of the
// caller can be clobbered by the second return (GCC warns at -O2 and above).
[[gnu::noinline]] pid_t vforkChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  return pid;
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

  std::vector<char*> argv = cStrings(&cmd.Path, cmd.Args);
  std::vector<char*> envp;
  if (cmd.Env) envp = cStrings(nullptr, *cmd.Env);

  // The child tells a failed step (its errno) through this pipe, which its
  // exec closes.
  int report[2] = {-1, -1};
  Defer closeReport([&] {
    for (int* fd : {&report[0], &report[1]}) closeFd(*fd);
  });
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", "", errno));
  const ChildPlan plan{path.c_str(), argv.data(), cmd.Env ? envp.data() : environ,
                       outPipe[1],   errPipe[1],  cmd.Dir.empty() ? nullptr : cmd.Dir.c_str(),
                       ::getpid(),   report[1]};

  // No handler of this process may run in the child, which shares its
  // memory until it execs: every signal waits until the parent goes on.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = vforkChild(plan);
  const int forkErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(Error::FromErrno("exec", path, forkErrno));
  closeFd(report[1]);
  int childErrno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::FromErrno("exec", path, childErrno));
  }
  Child child;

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
