// The one way the application starts a child process.
//
// RunProcess starts an executable (vfork and exec) and blocks until it has
// ended. The child reads standard input from /dev/null; its standard output
// and standard error travel through pipes to the caller's sinks in chunks as
// they arrive, both drained at once, so a chatty child never stalls and the
// spawner holds no more than one read buffer. The child leads its own process
// group: when the context ends, the whole group gets SIGKILL at once, which
// also ends grandchildren that hold the pipes. The child is always reaped,
// and it dies with the thread that started it (PR_SET_PDEATHSIG): a parent
// killed outright (SIGKILL, the OOM killer) leaves no child running.
//
// Thread safety: any number of threads may run processes at the same time.
// Pipes are close-on-exec and the child closes every descriptor above 2, so
// concurrent spawns never leak descriptors into each other's children.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::platform {

struct ProcessSpec {
  // The executable. A name without "/" is looked up on the PATH of this
  // process (LookPath in folders.h); a relative path with "/" is resolved
  // inside Dir, as the child sees it after changing folder. It is also the
  // child's argv[0].
  std::string Path;
  // The arguments after argv[0], each passed as one argument.
  std::vector<std::string> Args = {};
  // The child's working folder; empty keeps ours.
  std::string Dir = {};
  // The child's whole environment as "NAME=value" entries; absent inherits ours.
  std::optional<std::vector<std::string>> Env = {};
  // Called on the calling thread with the child's pid once it runs; the pid
  // stays the child's until RunProcess returns (it reaps it), so signals sent
  // before then reach this child only.
  std::function<void(pid_t)> Started = {};
};

// Receives one chunk of a child's output. An empty sink discards the stream.
using OutputSink = std::function<void(std::string_view chunk)>;

// How a child ended.
struct ExitStatus {
  bool Exited = false;  // ended through exit; otherwise through Signal
  int Code = -1;        // the exit code; -1 when ended by a signal
  int Signal = 0;       // the signal that ended it; 0 when it exited

  bool Success() const { return Exited && Code == 0; }
  // "exit status 2" or "signal: killed".
  std::string String() const;
};

// Runs the child described by `cmd` until it has exited and both pipes have
// closed (a grandchild that keeps a pipe open therefore keeps the call
// waiting, until the context ends). Both sinks are called on this thread,
// one chunk at a time, each stream in order; a sink that blocks holds up only
// the delivery, not the kill. An exception from a sink leaves the call after
// the child has been killed and reaped.
//
// Errors: the context's error (ErrCanceled(), ErrDeadlineExceeded()) when it
// ended before the child was reaped, without running it when it had already
// ended; "chdir <dir>: ..." for an unusable Dir; "exec <path>: ..." built with
// Error::FromErrno when the executable cannot be started (a missing one
// matches ErrNotExist()); the LookPath error for a bare name not on PATH.
// A child that fails is not an error: its ExitStatus says how it ended.
Result<ExitStatus> RunProcess(const Context& ctx, const ProcessSpec& cmd,
                              const OutputSink& stdoutSink, const OutputSink& stderrSink);

struct ProcessOutput {
  ExitStatus Status;
  std::string Stdout;
};

// RunProcess with standard output collected into memory; for programs whose
// output is known to be small (version banners, ffprobe's JSON, one frame).
Result<ProcessOutput> RunProcessOutput(const Context& ctx, const ProcessSpec& cmd,
                                       const OutputSink& stderrSink = {});

}  // namespace zelmar::platform
