/*
 * Carries an update from check through download and validation to restart, and publishes each
 * stage as a snapshot. Checks, Defer and Install take op_ without waiting, so a request made while
 * another runs is turned away. mu_ guards only the snapshot and is held briefly, so reads and
 * progress reports continue during an operation. Ready is set after the staged files pass
 * validation and the record is stored, and both Defer and Install require it.
 */
#include "updates/controller.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "logging/logger.h"

namespace zelmar::updates {

namespace {

constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";

// A path without a slash comes back whole; one that ends in a slash gives an empty string.
std::string lastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Controller::Controller(Config cfg) : cfg_(std::move(cfg)) {
  snapshot_.CurrentVersion = cfg_.Request.CurrentVersion;
  snapshot_.Status = std::string(cfg_.Enabled ? kStatusIdle : kStatusDisabled);
}

Snapshot Controller::GetSnapshot() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

// The change runs under mu_, so it must not call GetSnapshot. Emit gets a copy after the lock is
// released, so it may. Copies from two threads can therefore arrive out of order, and Revision
// tells which is newer.
Snapshot Controller::publish(const std::function<void(Snapshot&)>& change) {
  Snapshot copy;
  {
    std::unique_lock lock(mu_);
    change(snapshot_);
    ++snapshot_.Revision;
    copy = snapshot_;
  }
  if (cfg_.Emit) cfg_.Emit(copy);
  return copy;
}

// Ready keeps its value, so after a failed restart Install can be tried again.
Outcome Controller::fail(const zelmar::Error& err) {
  // Cancellation is how shutdown stops the work; it is no failure to report.
  if (!Is(err, ErrCanceled())) logging::Error("update: operation failed", {{"error", err}});
  Snapshot s = publish([&](Snapshot& s) {
    s.Status = std::string(kStatusError);
    s.Error = err.Message();
    s.Deferred = false;
  });
  return {s, err};
}

void Controller::Progress(const DownloadProgress& report) {
  Snapshot copy;
  {
    std::unique_lock lock(mu_);
    // Drops reports that arrive after the download stage, which would otherwise alter the figures
    // of a later state.
    if (snapshot_.Status != kStatusDownloading) return;
    snapshot_.Written = report.Written;
    snapshot_.Total = report.Total;
    ++snapshot_.Revision;
    copy = snapshot_;
  }
  if (cfg_.Emit) cfg_.Emit(copy);
}

void Controller::discardCache() {
  if (zelmar::Error err = cfg_.Cache->Discard()) {
    logging::Warn("update: failed-download cleanup", {{"error", err}});
  }
}

void Controller::Start(const Context& ctx) {
  // The exchange lets one call through, even when several arrive at once.
  if (started_.exchange(true)) return;
  Outcome out = check(ctx, CheckBy::kStartup);
  if (out.Err && !Is(out.Err, ErrCanceled())) {
    logging::Warn("update: startup flow failed", {{"error", out.Err}});
  }
}

Outcome Controller::Check(const Context& ctx) {
  return check(ctx, CheckBy::kUser);
}

Outcome Controller::check(const Context& ctx, CheckBy by) {
  if (!cfg_.Enabled) return {GetSnapshot(), {}};
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) {
    return {GetSnapshot(), zelmar::Error::New("update operation is already running")};
  }
  // An update is already staged, so another check would only repeat the download.
  if (GetSnapshot().Ready) return {GetSnapshot(), {}};

  std::optional<PendingRecord> pending = cfg_.Cache->Pending(cfg_.Request);
  // Only a startup check acts on the stored deferral. A user's check gets false here, so it stops
  // at Ready, and Commit stores the record without the flag.
  const bool deferred = by == CheckBy::kStartup && pending && pending->Deferred;
  logging::Info("update: check",
                {{"current", cfg_.Request.CurrentVersion}, {"deferred", deferred}});
  publish([&](Snapshot& s) {
    s.Status = std::string(kStatusChecking);
    s.Error.clear();
    s.Deferred = deferred;
    s.Written = 0;
    s.Total = 0;
  });

  // Checking and downloading each have their own limit, so a slow check takes no time from the
  // download.
  CancelableContext checkCtx = WithTimeout(ctx, kCheckLimit);
  Result<std::optional<Release>> found = cfg_.Engine->Check(checkCtx.ctx);
  checkCtx.cancel();
  if (!found) return fail(found.error());
  if (!*found) {
    Snapshot s = publish([](Snapshot& s) { s.Status = std::string(kStatusUpToDate); });
    return {s, {}};
  }
  const Release release = **found;
  publish([&](Snapshot& s) {
    s.Status = std::string(kStatusDownloading);
    s.Version = release.Version;
    s.Total = release.Artifact.Size;
  });
  logging::Info("update: prepare release", {{"version", release.Version}});

  CancelableContext downloadCtx = WithTimeout(ctx, kDownloadLimit);
  zelmar::Error err = cfg_.Engine->DownloadAndInstall(downloadCtx.ctx);
  downloadCtx.cancel();
  if (err) {
    // Without this, a bad artifact with a valid record would be restored from the cache on each
    // later check.
    discardCache();
    return fail(err);
  }
  if (zelmar::Error invalid = validateStaged()) {
    discardCache();
    return fail(invalid);
  }
  if (zelmar::Error stored = cfg_.Cache->Commit(release, deferred)) {
    return fail(Errorf("persist prepared update: %w", stored));
  }
  logging::Info("update: verified release is durably ready", {{"version", release.Version}});
  Snapshot s = publish([](Snapshot& s) {
    s.Status = std::string(kStatusReady);
    s.Ready = true;
  });
  // Calls install, not Install, because op_ is already held here.
  if (deferred) return install(ctx);
  return {s, {}};
}

zelmar::Error Controller::validateStaged() const {
  const std::string staged = cfg_.Engine->DownloadedPath();
  struct stat st {};
  if (::stat(staged.c_str(), &st) != 0) {
    return Errorf("staged update unavailable: %w", zelmar::Error::FromErrno("stat", staged, errno));
  }
  const std::string& target = cfg_.Cache->Target();
  if (target.find(kBundleMarker) != std::string::npos) {
    if (!S_ISDIR(st.st_mode) || !lastElement(staged).ends_with(".app")) {
      return zelmar::Error::New("macOS update must contain the complete .app bundle");
    }
    // For a target ending in Zelmar.app/Contents/MacOS/zelmar and a staged /tmp/u/Zelmar.app, this
    // is /tmp/u/Zelmar.app/Contents/MacOS/zelmar.
    const std::string inner = staged + "/Contents/MacOS/" + lastElement(target);
    struct stat exe {};
    if (::stat(inner.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
        (exe.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      return zelmar::Error::New("macOS update is missing its executable or executable permissions");
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    return zelmar::Error::New("update must contain one replacement executable");
  }
  return {};
}

Outcome Controller::Defer() {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) {
    return {GetSnapshot(), zelmar::Error::New("update operation is already running")};
  }
  if (!GetSnapshot().Ready) return {GetSnapshot(), zelmar::Error::New("no prepared update")};
  // The record is written before the snapshot changes, so a deferral is not announced unless it
  // was stored. The next startup check reads it and installs.
  if (zelmar::Error err = cfg_.Cache->SetDeferred(cfg_.Request, true)) return fail(err);
  logging::Info("update: deferred until next launch");
  Snapshot s = publish([](Snapshot& s) {
    s.Status = std::string(kStatusReady);
    s.Deferred = true;
    s.Error.clear();
  });
  return {s, {}};
}

Outcome Controller::Install(const Context& ctx) {
  std::unique_lock op(op_, std::try_to_lock);
  if (!op.owns_lock()) {
    return {GetSnapshot(), zelmar::Error::New("update operation is already running")};
  }
  return install(ctx);
}

// The caller must hold op_.
Outcome Controller::install(const Context& ctx) {
  if (!GetSnapshot().Ready) return {GetSnapshot(), zelmar::Error::New("no prepared update")};
  // Cleared before the restart, so an attempt that fails is not repeated automatically at the next
  // launch.
  if (zelmar::Error err = cfg_.Cache->SetDeferred(cfg_.Request, false)) return fail(err);
  publish([](Snapshot& s) {
    s.Status = std::string(kStatusInstalling);
    s.Deferred = false;
    s.Error.clear();
  });
  if (cfg_.BeforeRestart) {
    // A failure here stops the update while the program is still running, before Restart is
    // reached.
    if (zelmar::Error err = cfg_.BeforeRestart(ctx)) {
      return fail(Errorf("save before update: %w", err));
    }
  }
  logging::Info("update: restart and apply", {{"version", GetSnapshot().Version}});
  if (zelmar::Error err = cfg_.Engine->Restart(ctx)) {
    return fail(Errorf("restart update: %w", err));
  }
  return {GetSnapshot(), {}};
}

}  // namespace zelmar::updates
