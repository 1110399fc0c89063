// The process runner through which every FFmpeg and ffprobe child starts, and
// the failure value of a run.
//
// Thread safety: a ProcessRunner holds no mutable state; any number of runs
// may go on at once through one runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::ffmpeg {

// The failure of one child run, carried as the payload of the error that
// AsError makes; callers find it again through any wrapping with
// As<RunError>. That error wraps Err, so Is sees the cause, while the message
// leaves the cause's text out.
struct RunError {
  std::string Stage;   // "probe", "extract-audio", "grab-frame", "render", "preview"
  int ExitCode = -1;   // -1 when the child never ran or was ended by a signal
  std::string Stderr;  // the last 8192 bytes of standard error, trailing line breaks removed
  zelmar::Error Err;   // the start or wait failure

  // "ffmpeg <stage> failed (exit <code>)", then ": " and Stderr when it is not empty.
  std::string Message() const;
};

// The error value carrying `e` as its payload and `e.Err` as its cause.
Error AsError(RunError e);

// Receives one line of a child's standard output, without its line ending.
using LineCallback = std::function<void(std::string_view line)>;

// How FFmpeg and ffprobe are started. args[0] is the executable, the rest
// its arguments; `stage` names the operation in failures; `dir` is the
// child's working folder (empty keeps ours).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the child to its end, handing each standard-output line to
  // `onLine` (may be empty) on this thread, in order, before returning.
  // Lines longer than kMaxLineBytes are dropped whole; the output is always
  // read to its end, so the child never blocks on a full pipe.
  // Errors: the token's own error when it ended before or during the run
  // (the child is killed at once), otherwise a RunError.
  virtual Error Run(const Context& ctx, std::string_view stage, std::string_view dir,
                    const std::vector<std::string>& args, const LineCallback& onLine) const = 0;

  // Runs the child to its end and returns its whole standard output.
  // Errors as for Run.
  virtual Result<std::string> Output(const Context& ctx, std::string_view stage,
                                     std::string_view dir,
                                     const std::vector<std::string>& args) const = 0;
};

// How much standard error a failure keeps: the last bytes written.
inline constexpr size_t kStderrTailBytes = 8192;
// The longest standard-output line Run delivers.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// The standard runner over the platform spawner; the one the application uses.
std::shared_ptr<const ProcessRunner> StandardRunner();

}  // namespace zelmar::ffmpeg
