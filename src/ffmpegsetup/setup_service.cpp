/*
 * Passes install and cancel requests to the controller and logs how each was answered. mu_ is held
 * for the whole controller call; GetSnapshot doesn't take it, so reading the state needn't wait
 * for that lock.
 */
#include "ffmpegsetup/setup_service.h"

#include "logging/logger.h"

namespace zelmar::ffmpegsetup {

Result<model::ToolchainSnapshot> FFmpegSetupService::Install() {
  std::lock_guard lock(mu_);
  Result<model::ToolchainSnapshot> snapshot = controller_->Install();
  if (!snapshot) {
    logging::Error("service: InstallFFmpeg failed to start", {{"err", snapshot.error()}});
    return snapshot;
  }
  logging::Info("service: InstallFFmpeg accepted",
                {{"install", snapshot->InstallID}, {"phase", snapshot->Phase}});
  return snapshot;
}

Error FFmpegSetupService::Cancel() {
  std::lock_guard lock(mu_);
  // An Error tests true when it holds a failure.
  if (Error err = controller_->Cancel()) {
    logging::Warn("service: cancel FFmpeg installation", {{"err", err}});
    return err;
  }
  logging::Info("service: cancel FFmpeg installation requested");
  return {};
}

}  // namespace zelmar::ffmpegsetup
