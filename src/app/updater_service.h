// The interface-facing update service over the update controller, and its
// construction, which decides whether self-update is possible at all.
//
// Thread safety: the operations may be called from any thread. Check and
// Install run with the service's own token, which Cancel ends at shutdown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/build_settings.h"
#include "base/context.h"
#include "base/emitter.h"
#include "base/error.h"
#include "store/project_store.h"
#include "updates/controller.h"
#include "updates/engine.h"
#include "updates/origin.h"

namespace zelmar::app {

class UpdaterService {
 public:
  // A service whose controller is disabled: every operation reports
  // "disabled", Defer and Install "no prepared update".
  explicit UpdaterService(std::string currentVersion);
  // Over `controller`; `engine` (may be null) is kept alive with it.
  UpdaterService(std::shared_ptr<updates::Controller> controller,
                 std::shared_ptr<updates::Engine> engine);
  // Cancels the update work and waits for the start-up flow.
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  updates::Snapshot GetSnapshot() const { return controller_->GetSnapshot(); }
  Result<updates::Snapshot> Check() const;
  Result<updates::Snapshot> Install() const;
  Result<updates::Snapshot> Defer() const;
  std::string CurrentVersion() const { return GetSnapshot().CurrentVersion; }
  std::string State() const { return GetSnapshot().Status; }

  // Starts the start-up flow on a background thread; for the
  // application-started event. Later calls do nothing.
  void StartBackground();
  // Ends every check, download and the start-up flow (shutdown).
  void Cancel() const { ctx_.cancel(); }

 private:
  std::shared_ptr<updates::Engine> engine_;
  std::shared_ptr<updates::Controller> controller_;
  CancelableContext ctx_;
  std::mutex mu_;
  std::thread start_;  // guarded by mu_
};

// Where newUpdaterService takes its settings from; the defaults are this
// build's and this process's.
struct UpdaterEnvironment {
  std::string Version;
  std::string ServiceOrigin;
  bool InsecureLocal = false;
  // A PEM file of the only certificate authorities the downloads trust;
  // empty trusts the system's.
  std::string CAFile = {};
  // The environment lookup (FRONTEND_DEVSERVER_URL).
  std::function<const char*(const char*)> Getenv = {};
  // The executable to update; absent: this process's.
  std::optional<std::string> Executable = {};
  // The user configuration folder; absent: the XDG one.
  std::optional<std::string> ConfigDir = {};
  // Tests only: serve updates over http from a loopback origin.
  updates::Transport Transport = updates::Transport::kHTTPSOnly;
};

// The environment of these build settings and this process.
UpdaterEnvironment UpdaterEnvironmentFor(const BuildSettings& settings);

struct UpdaterSetup {
  std::unique_ptr<UpdaterService> Service;  // always set, disabled on error
  std::function<void()> Cancel;             // ends all update work
  Error Err;
};

// The update service. Disabled without an error in development runs (the
// insecure-local build, or FRONTEND_DEVSERVER_URL set); disabled with an
// error when the executable or the configuration folder cannot be found or
// the engine cannot be built. Snapshots go out as "update:changed" through
// `emitter`; before a restart the store's job is cancelled and the project
// saved.
UpdaterSetup newUpdaterService(Emitter* emitter, store::ProjectStore* store,
                               const UpdaterEnvironment& env);

// The step before the restart: cancel the running job (none is fine), then
// save the open project (none is fine).
std::function<Error(const Context&)> beforeRestart(store::ProjectStore* store);

}  // namespace zelmar::app
