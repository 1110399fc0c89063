/*
 * Puts the self-update machinery together and hands the interface's calls to its controller. The
 * builder rules out development runs, finds the executable and the configuration folder, then
 * stacks fetcher, cache, engine and controller; a step that fails yields a service with a disabled
 * controller, so the caller gets a service object either way. Download progress flows from engine
 * to controller, and snapshots from controller to emitter. The callbacks keep the emitter and
 * store as bare pointers, so both must outlive the update work.
 */
#include "app/updater_service.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "app/build_settings.h"
#include "logging/logger.h"
#include "platform/folders.h"
#include "updates/cache.h"
#include "updates/endpoint.h"
#include "updates/fetch.h"
#include "updates/release.h"

namespace zelmar::app {

namespace {

updates::CheckRequest requestFor(const std::string& version) {
  return {version, std::string(updates::HostPlatform()), std::string(updates::HostArch())};
}

std::shared_ptr<updates::Controller> disabledController(const std::string& version) {
  return std::make_shared<updates::Controller>(
      updates::Config{.Enabled = false, .Request = requestFor(version)});
}

// An error wins over the snapshot that came with it; a caller who wants the state after a failure
// asks GetSnapshot.
Result<updates::Snapshot> asResult(const updates::Outcome& out) {
  if (out.Err) return Fail(out.Err);
  return out.Snapshot;
}

}  // namespace

UpdaterService::UpdaterService(std::string currentVersion)
    : UpdaterService(disabledController(currentVersion), nullptr) {}

UpdaterService::UpdaterService(std::shared_ptr<updates::Controller> controller,
                               std::shared_ptr<updates::Engine> engine)
    : engine_(std::move(engine)),
      controller_(std::move(controller)),
      ctx_(WithCancel(Context::Background())) {}

// Cancelling before the join keeps the wait short, since the flow would otherwise run to its
// natural end. Holding `mu_` during the join can't deadlock, because the thread never takes it.
UpdaterService::~UpdaterService() {
  ctx_.cancel();
  std::lock_guard lock(mu_);
  if (start_.joinable()) start_.join();
}

Result<updates::Snapshot> UpdaterService::Check() const {
  return asResult(controller_->Check(ctx_.ctx));
}

Result<updates::Snapshot> UpdaterService::Install() const {
  return asResult(controller_->Install(ctx_.ctx));
}

Result<updates::Snapshot> UpdaterService::Defer() const {
  // Takes no token, unlike Check and Install, so Cancel has no effect on it.
  return asResult(controller_->Defer());
}

void UpdaterService::StartBackground() {
  std::lock_guard lock(mu_);
  // A thread that has finished stays joinable until it is joined, so the flow starts at most once,
  // even if the second call comes long after the first flow ended.
  if (start_.joinable()) return;
  // The thread holds its own reference to the controller and its own copy of the token, and
  // doesn't touch the service.
  start_ = std::thread([controller = controller_, ctx = ctx_.ctx] { controller->Start(ctx); });
}

UpdaterEnvironment UpdaterEnvironmentFor(const BuildSettings& b) {
  return UpdaterEnvironment{
      .Version = std::string(b.Version),
      .ServiceOrigin = std::string(b.ServiceOrigin),
      .InsecureLocal = InsecureLocalEnabled(b),
      .CAFile = std::string(b.TrustedCAFile),
      .Getenv = [](const char* name) { return ::getenv(name); },
  };
}

std::function<Error(const Context&)> beforeRestart(store::ProjectStore* store) {
  return [store](const Context& ctx) -> Error {
    // Having no job counts as success. Any other error returns here, so the project isn't saved
    // after a failed cancel.
    if (Error err = store->CancelJob(ctx); err && !Is(err, store::ErrNoJob())) return err;
    if (Error err = store->SaveAll(ctx); err && !Is(err, store::ErrNoProject())) return err;
    return {};
  };
}

UpdaterSetup newUpdaterService(Emitter* emitter, store::ProjectStore* store,
                               const UpdaterEnvironment& env) {
  UpdaterSetup setup;
  // Ends the construction with the disabled service and moves `setup` out, so its result must be
  // returned at once and `setup` not used again. `s` stays valid when the setup moves, because the
  // service itself stays where it is on the heap; Cancel may be called only while that service
  // lives.
  auto disabled = [&](Error err) {
    setup.Service = std::make_unique<UpdaterService>(env.Version);
    UpdaterService* s = setup.Service.get();
    setup.Cancel = [s] { s->Cancel(); };
    setup.Err = std::move(err);
    return std::move(setup);
  };

  const char* dev = env.Getenv ? env.Getenv("FRONTEND_DEVSERVER_URL") : nullptr;
  // A variable that is set but empty doesn't count as a development run.
  if (env.InsecureLocal || (dev && *dev)) return disabled({});

  std::string exe;
  if (env.Executable) {
    exe = *env.Executable;
  } else {
    Result<std::string> found = platform::ExecutablePath();
    if (!found || found->empty()) return disabled(Error::New("cannot find executable path"));
    exe = *found;
  }
  std::error_code ec;
  // Follows symbolic links and fails if the file doesn't exist. The engine and the cache folder
  // thus work with the real file, whichever link the program was started through.
  std::filesystem::path resolved = std::filesystem::canonical(exe, ec);
  if (ec) return disabled(Error::FromErrno("resolve", exe, ec.value()));
  const std::string target = resolved.string();

  std::string configDir;
  if (env.ConfigDir) {
    configDir = *env.ConfigDir;
  } else {
    Result<std::string> dir = platform::UserConfigDir();
    if (!dir) return disabled(dir.error());
    configDir = *dir;
  }

  const std::string manifest = env.ServiceOrigin + "/update/manifest.json";
  auto client = std::make_shared<const updates::Fetcher>(
      updates::TrustedRedirects(manifest, env.Transport), env.CAFile);
  auto cache = std::make_shared<updates::CachedProvider>(updates::CacheOptions{
      .Remote = std::make_shared<updates::EndpointProvider>(manifest, "stable", client),
      .Dir = updates::CacheDir(configDir, target),
      .Target = target,
      .Origin = manifest,
      .Transport = env.Transport,
  });
  const updates::CheckRequest request = requestFor(env.Version);
  Result<std::unique_ptr<updates::SelfEngine>> made =
      updates::SelfEngine::New(updates::SelfEngineOptions{
          .CurrentVersion = request.CurrentVersion,
          .Platform = request.Platform,
          .Arch = request.Arch,
          .Provider = cache,
          .Target = target,
      });
  if (!made) return disabled(made.error());
  // Shared from here on, since the controller's settings and the service both hold the engine.
  std::shared_ptr<updates::SelfEngine> engine = std::move(*made);

  auto controller = std::make_shared<updates::Controller>(updates::Config{
      .Enabled = true,
      .Request = request,
      .Engine = engine,
      .Cache = cache,
      .Emit = [emitter](const updates::Snapshot& s) { EmitRecord(emitter, "update:changed", s); },
      .BeforeRestart = store ? beforeRestart(store) : std::function<Error(const Context&)>(),
  });
  // The controller outlives the engine's use of it: the service owns both.
  std::weak_ptr<updates::Controller> weak = controller;
  // The controller holds the engine and the engine holds this callback, so a shared pointer here
  // would close a circle and neither would ever be freed. Progress that arrives after the
  // controller is gone is dropped.
  engine->OnProgress([weak](const updates::DownloadProgress& p) {
    if (auto c = weak.lock()) c->Progress(p);
  });
  setup.Service = std::make_unique<UpdaterService>(controller, engine);
  UpdaterService* s = setup.Service.get();
  setup.Cancel = [s] { s->Cancel(); };
  return setup;
}

}  // namespace zelmar::app
