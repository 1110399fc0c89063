#include "ffmpeg/runner.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "ffmpeg/internal/output_buffers.h"
#include "platform/process.h"

namespace zelmar::ffmpeg {

std::string RunError::Message() const {
  std::string msg = Sprintf("ffmpeg %s failed (exit %d)", Stage, ExitCode);
  if (!Stderr.empty()) {
    msg += ": ";
    msg += Stderr;
  }
  return msg;
}

Error AsError(RunError e) {
  Error cause = e.Err;
  return Error::Of(std::move(e), std::move(cause));
}

namespace internal {

std::vector<std::string> absoluteExecutable(const std::vector<std::string>& args,
                                            std::string_view dir) {
  std::vector<std::string> out = args;
  if (dir.empty() || out.empty()) return out;
  const std::string& exe = out[0];
  if (exe.empty() || exe.front() == '/' || exe.find('/') == std::string::npos) return out;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(exe, ec);
  if (!ec) out[0] = abs.lexically_normal().string();
  return out;
}

}  // namespace internal

namespace {

const Error& errExecutableNotFound() {
  static const Error err = Error::New("ffmpeg: executable not found");
  return err;
}

// One started child and what is known about how it went.
struct proc {
  internal::errWriter stderrTail;
  Error err;      // failure to start, or the token's error when already done
  Error waitErr;  // how the child failed, when it did
  int exitCode = -1;
};

// Starts the child, feeds its standard output to `onStdout` until it ends,
// and waits for it.
proc spawnAndWait(const Context& ctx, std::string_view dir, const std::vector<std::string>& args,
                  const platform::OutputSink& onStdout) {
  proc p;
  if (ctx.Done()) {
    p.err = ctx.Err();
    return p;
  }
  if (args.empty()) {
    p.err = errExecutableNotFound();
    return p;
  }
  std::vector<std::string> argv = internal::absoluteExecutable(args, dir);
  platform::ProcessSpec command{.Path = argv[0],
                                .Args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                .Dir = std::string(dir)};
  Result<platform::ExitStatus> status = platform::RunProcess(
      ctx, command, onStdout, [&](std::string_view chunk) { p.stderrTail.Write(chunk); });
  if (!status) {
    // Either it never started, or the token ended it; finish tells them apart.
    p.err = status.error();
    return p;
  }
  if (status->Success()) {
    p.exitCode = 0;
    return p;
  }
  p.exitCode = status->Exited ? status->Code : -1;
  p.waitErr = Error::New(status->String());
  return p;
}

Error finish(const Context& ctx, const proc& p, std::string_view stage) {
  if (p.exitCode == 0 && !p.err) return {};
  // A cancelled run is never reported as the child's failure.
  if (ctx.Done()) return ctx.Err();
  return AsError(RunError{.Stage = std::string(stage),
                          .ExitCode = p.exitCode,
                          .Stderr = p.stderrTail.String(),
                          .Err = p.err ? p.err : p.waitErr});
}

class execRunner final : public ProcessRunner {
 public:
  Error Run(const Context& ctx, std::string_view stage, std::string_view dir,
            const std::vector<std::string>& args, const LineCallback& onLine) const override {
    internal::lineSplitter lines(onLine);
    proc p = spawnAndWait(ctx, dir, args, [&](std::string_view chunk) { lines.Write(chunk); });
    lines.Finish();
    return finish(ctx, p, stage);
  }

  Result<std::string> Output(const Context& ctx, std::string_view stage, std::string_view dir,
                             const std::vector<std::string>& args) const override {
    std::string out;
    proc p = spawnAndWait(ctx, dir, args, [&](std::string_view chunk) { out.append(chunk); });
    if (Error err = finish(ctx, p, stage)) return Fail(err);
    return out;
  }
};

}  // namespace

std::shared_ptr<const ProcessRunner> StandardRunner() {
  static const std::shared_ptr<const ProcessRunner> runner = std::make_shared<execRunner>();
  return runner;
}

}  // namespace zelmar::ffmpeg
