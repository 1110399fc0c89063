/*
 * Runs toolchain discovery and managed installation on background threads and turns their outcomes
 * into numbered snapshots. Both tasks take one path: ask the manager, activate a usable pair in
 * the provider, then publish, which stores the snapshot under mu_ and emits it once the lock is
 * released. Install stores its first snapshot itself, so that the running flag, the cancel
 * function and that snapshot change under a single lock. Threads gather in tasks_ until Close
 * joins them.
 */
#include "ffmpegsetup/controller.h"

#include <utility>

#include "ffmpeg/runner.h"
#include "ffmpegsetup/internal/discovery.h"
#include "logging/logger.h"

namespace zelmar::ffmpegsetup {

namespace {

// Sets the phase alone; status, installation id and error keep their defaults until the caller
// fills in those that apply.
model::ToolchainSnapshot row(std::string_view phase) {
  model::ToolchainSnapshot s;
  s.Phase = std::string(phase);
  return s;
}

std::shared_ptr<const ffmpeg::Tools> toolFor(const model::ToolchainStatus& status) {
  return std::make_shared<const ffmpeg::Tools>(status.FFmpegPath, status.FFprobePath,
                                               ffmpeg::StandardRunner());
}

}  // namespace

Controller::Controller(std::shared_ptr<Manager> manager, std::shared_ptr<Provider> provider,
                       EmitFunc emit)
    : manager_(std::move(manager)),
      provider_(provider ? std::move(provider) : std::make_shared<Provider>()),
      emit_(std::move(emit)),
      installNow_(Time::Now),
      snapshot_(row(model::kToolchainChecking)),
      rootCtx_(Context::Background()) {
  // The callback holds a plain `this`, so it must be cleared before the controller is destroyed.
  provider_->SetOnInvalidate([this](const std::string& reason) {
    model::ToolchainSnapshot s = row(model::kToolchainIdle);
    s.Status = internal::notReady(reason);
    publish(std::move(s));
  });
}

Controller::~Controller() {
  // No invalidation may reach a controller that is going away.
  provider_->SetOnInvalidate(nullptr);
  // Joining is required: destroying a std::thread that is still joinable terminates the process.
  Close();
}

// Finished threads also stay in tasks_ until Close joins them.
void Controller::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(task));
}

void Controller::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    rootCtx_ = ctx;
  }
  spawn([this, ctx] { discover(ctx); });
}

model::ToolchainSnapshot Controller::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

void Controller::publish(model::ToolchainSnapshot snapshot) {
  {
    std::lock_guard lock(mu_);
    // Stamps the revision into the local copy, so emit_ below receives the same number that was
    // stored.
    storeLocked(snapshot);
  }
  if (emit_) emit_(snapshot);
}

void Controller::storeLocked(model::ToolchainSnapshot& snapshot) {
  snapshot.Revision = ++revision_;
  snapshot_ = snapshot;
}

void Controller::discover(Context ctx) {
  model::ToolchainStatus status = manager_->Status(ctx);
  model::ToolchainSnapshot s = row(model::kToolchainIdle);
  s.Status = status;
  if (status.Ready) {
    // Activated before publishing, so whoever reacts to "ready" already finds the pair in the
    // provider.
    provider_->Activate(toolFor(status), status);
    s.Phase = std::string(model::kToolchainReady);
  }
  logging::Info("ffmpegsetup: discovery complete", {{"ready", status.Ready},
                                                    {"source", status.Source},
                                                    {"version", status.Version},
                                                    {"reason", status.Reason}});
  publish(std::move(s));
}

Result<model::ToolchainSnapshot> Controller::Install() {
  std::string installID;
  Context ctx;
  model::ToolchainSnapshot accepted = row(model::kToolchainDownloading);
  {
    std::lock_guard lock(mu_);
    if (installing_) return snapshot_;
    // Derived from the Start token, so cancelling that token ends the installation too.
    CancelableContext c = WithCancel(rootCtx_);
    install_ = c.cancel;
    installing_ = true;
    ctx = c.ctx;
    installID = std::to_string(installNow_().UnixNano());
    accepted.InstallID = installID;
    // Stored before the lock goes, so that a concurrent Install already
    // sees this installation's snapshot; only the emit happens outside.
    storeLocked(accepted);
  }
  // Emitted before the task is spawned, so "downloading" is handed out ahead of the task's own
  // snapshots.
  if (emit_) emit_(accepted);
  spawn([this, ctx, installID] { runInstall(ctx, installID); });
  return Snapshot();
}

void Controller::runInstall(Context ctx, std::string installID) {
  std::string lastPhase(model::kToolchainDownloading);
  Result<model::ToolchainStatus> status = manager_->Install(ctx, [&](const Progress& p) {
    lastPhase = p.Phase;
    model::ToolchainSnapshot s = row(p.Phase);
    s.InstallID = installID;
    s.Pct = p.Pct;
    s.Indeterminate = p.Indeterminate;
    publish(std::move(s));
  });
  if (!status) {
    const Error& err = status.error();
    // A failure with any other error still counts as a cancellation once the token is done.
    if (Is(err, ErrCanceled()) || ctx.Done()) {
      logging::Info("ffmpegsetup: installation cancelled", {{"install", installID}});
      model::ToolchainSnapshot s = row(model::kToolchainCancelled);
      s.InstallID = installID;
      publish(std::move(s));
    } else {
      logging::Error("ffmpegsetup: installation failed",
                     {{"install", installID}, {"phase", lastPhase}, {"err", err}});
      model::ToolchainSnapshot s = row(model::kToolchainError);
      s.InstallID = installID;
      s.Error = err.Message();
      publish(std::move(s));
    }
  } else {
    provider_->Activate(toolFor(*status), *status);
    logging::Info("ffmpegsetup: toolchain activated", {{"source", status->Source},
                                                       {"version", status->Version},
                                                       {"ffmpeg", status->FFmpegPath},
                                                       {"ffprobe", status->FFprobePath}});
    model::ToolchainSnapshot s = row(model::kToolchainReady);
    s.InstallID = installID;
    s.Pct = 1;
    s.Status = *status;
    publish(std::move(s));
  }
  // Until this point Install keeps returning the stored snapshot, even when the final one is
  // already published.
  std::lock_guard lock(mu_);
  installing_ = false;
  install_.reset();
}

Error Controller::Cancel() {
  std::optional<CancelFunc> cancel;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    cancel = install_;
    running = installing_;
  }
  if (running && cancel) (*cancel)();
  return {};
}

void Controller::Close() {
  std::optional<CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = install_;
  }
  // install_ is set only while an installation runs. Discovery is not cancelled here, only waited
  // for.
  if (cancel) (*cancel)();
  // Joins without holding tasksMu_, so spawn is not blocked meanwhile; a thread added during the
  // joins is caught by the next round.
  while (true) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (std::thread& t : tasks) t.join();
  }
}

}  // namespace zelmar::ffmpegsetup
