#include "app/startup.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/auth_service.h"
#include "apiclient/client.h"
#include "apiclient/keyring.h"
#include "apiclient/sessions.h"
#include "app/adapters.h"
#include "app/app_service.h"
#include "app/build_settings.h"
#include "app/events.h"
#include "app/media_services.h"
#include "app/shell_emitter.h"
#include "app/store_service.h"
#include "app/updater_service.h"
#include "ffmpegsetup/controller.h"
#include "ffmpegsetup/manager.h"
#include "ffmpegsetup/provider.h"
#include "ffmpegsetup/setup_service.h"
#include "logging/logger.h"
#include "media/handler.h"
#include "projectpreferences/manager.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "store/project_store.h"
#include "system/system_service.h"

namespace zelmar::app {
namespace {

using shell::Op;

// The shell's event bus as the emitter sees it. Events outside the
// catalogue are a programming error: they are logged and not sent.
class applicationBus final : public EventBus {
 public:
  explicit applicationBus(shell::Application* app) : app_(app) {}
  void Publish(std::string_view name, const json::RawJSON& data) override {
    if (!FindEvent(name)) {
      logging::Error("event: not in the catalogue", {{"topic", name}});
      return;
    }
    app_->Publish(name, data);
  }

 private:
  shell::Application* app_;
};

shell::Service authService(apiclient::AuthService* auth) {
  return {"AuthService",
          {
              {"Login", Op([auth](const Context& ctx, std::string user, std::string password) {
                 return auth->Login(ctx, user, password);
               })},
              {"RestoreSession", Op([auth](const Context& ctx) -> Result<wire::SessionInfo> {
                 auto [info, err] = auth->RestoreSession(ctx);
                 if (err) return Fail(err);
                 return info;
               })},
              {"GetSession", Op(auth, &apiclient::AuthService::GetSession)},
              {"CancelLogin", Op(auth, &apiclient::AuthService::CancelLogin)},
              {"Logout", Op(auth, &apiclient::AuthService::Logout)},
          }};
}

shell::Service setupService(ffmpegsetup::FFmpegSetupService* setup) {
  return {"FFmpegSetupService",
          {
              {"GetSnapshot", Op(setup, &ffmpegsetup::FFmpegSetupService::GetSnapshot)},
              {"Install", Op(setup, &ffmpegsetup::FFmpegSetupService::Install)},
              {"Cancel", Op(setup, &ffmpegsetup::FFmpegSetupService::Cancel)},
          }};
}

shell::Service storeService(StoreService* s) {
  return {"StoreService",
          {
              {"GetSnapshot", Op(s, &StoreService::GetSnapshot)},
              {"GetProject", Op(s, &StoreService::GetProject)},
              {"GetScript", Op(s, &StoreService::GetScript)},
              {"GetClips", Op(s, &StoreService::GetClips)},
              {"GetWorkflow", Op(s, &StoreService::GetWorkflow)},
              {"SetProject", Op(s, &StoreService::SetProject)},
              {"SetScript", Op(s, &StoreService::SetScript)},
              {"SetClips", Op(s, &StoreService::SetClips)},
              {"UpdateClipContent", Op(s, &StoreService::UpdateClipContent)},
              {"NewProject", Op(s, &StoreService::NewProject)},
              {"OpenProject", Op(s, &StoreService::OpenProject)},
              {"LoadProject", Op(s, &StoreService::LoadProject)},
              {"SaveAll", Op(s, &StoreService::SaveAll)},
              {"Reset", Op(s, &StoreService::Reset)},
              {"StartPipeline", Op(s, &StoreService::StartPipeline)},
              {"AdvancePipeline", Op(s, &StoreService::AdvancePipeline)},
              {"StartStage", Op(s, &StoreService::StartStage)},
              {"StartRenderClip", Op(s, &StoreService::StartRenderClip)},
              {"CancelJob", Op(s, &StoreService::CancelJob)},
          }};
}

shell::Service ffmpegService(FFMPEGService* ff) {
  return {"FFMPEGService",
          {
              {"Probe", Op(ff, &FFMPEGService::Probe)},
              {"GrabFrame", Op(ff, &FFMPEGService::GrabFrame)},
          }};
}

shell::Service previewService(PreviewService* p) {
  return {"PreviewService", {{"Frame", Op(p, &PreviewService::Frame)}}};
}

shell::Service systemService(system::SystemService* sys, projectpreferences::Manager* prefs,
                             RootFunc root, OutputsFunc outputs) {
  return {"SystemService",
          {
              {"OpenVideoFile", Op(sys, &system::SystemService::OpenVideoFile)},
              {"OpenImageFile", Op(sys, &system::SystemService::OpenImageFile)},
              {"OpenProjectFile", Op(sys, &system::SystemService::OpenProjectFile)},
              {"SelectFolder", Op(sys, &system::SystemService::SelectFolder)},
              {"GetProjectFolder", Op([prefs] { return prefs->Get(); })},
              {"SelectProjectFolder", Op([prefs, sys] {
                 return prefs->Select([sys](const std::string& initial) {
                   return sys->SelectProjectFolderDialog(initial);
                 });
               })},
              {"RevealInFinder", Op(sys, &system::SystemService::RevealInFinder)},
              {"MediaURL", Op([root, outputs](const std::string& path) {
                 return media::MediaURL(root(), outputs(), path);
               })},
              {"MediaRoot", Op(sys, &system::SystemService::MediaRoot)},
              {"ReadImageFile", Op(sys, &system::SystemService::ReadImageFile)},
              {"Platform", Op(sys, &system::SystemService::Platform)},
              {"TranslateTargets", Op(sys, &system::SystemService::TranslateTargets)},
              {"Minimise", Op(sys, &system::SystemService::Minimise)},
              {"Maximise", Op(sys, &system::SystemService::Maximise)},
              {"Close", Op(sys, &system::SystemService::Close)},
          }};
}

shell::Service appService(AppService* a) {
  return {"AppService",
          {
              {"LoadLastProject", Op(a, &AppService::LoadLastProject)},
              {"ActiveRoot", Op(a, &AppService::ActiveRoot)},
          }};
}

shell::Service updaterService(const UpdaterService* u) {
  return {"UpdaterService",
          {
              {"GetSnapshot", Op(u, &UpdaterService::GetSnapshot)},
              {"Check", Op(u, &UpdaterService::Check)},
              {"Install", Op(u, &UpdaterService::Install)},
              {"Defer", Op(u, &UpdaterService::Defer)},
              {"CurrentVersion", Op(u, &UpdaterService::CurrentVersion)},
              {"State", Op(u, &UpdaterService::State)},
          }};
}

}  // namespace

int Run() {
  const BuildSettings& build = Build();

  // Steps 4 to 6: the remote client, the legacy credentials, AuthService.
  Result<std::unique_ptr<apiclient::Client>> client = apiclient::Client::New(
      build.ServiceOrigin, std::nullopt, InsecureLocalEnabled(build),
      std::make_shared<apiclient::Keyring>(std::string(build.ServiceOrigin)));
  if (!client) {
    logging::Error("invalid server configuration", {{"error", client.error()}});
    return 1;
  }
  if (Error err = apiclient::RemoveLegacyCredentials()) {
    logging::Error("could not remove legacy plaintext credentials", {{"error", err}});
    return 1;
  }
  std::function<void()> cancelJob;  // set once the store exists (step 12)
  apiclient::AuthService auth((*client)->sessions(), [&cancelJob] {
    if (cancelJob) cancelJob();
  });

  // Step 7: the shell application.
  Result<shell::Options> options = shell::OptionsFromEnvironment({});
  if (!options) {
    logging::Error("application exited with error", {{"error", options.error()}});
    return 1;
  }
  std::function<void()> onStarted;  // set once the update service exists (step 16)
  options->OnStarted = [&onStarted] {
    if (onStarted) onStarted();
  };
  shell::Application app(std::move(*options));
  applicationBus bus(&app);
  shellEmitter emitterImpl(&bus);
  // The store and the controllers hold the emitter; it lives as long as `app`.
  std::shared_ptr<Emitter> emitter(std::shared_ptr<Emitter>(), &emitterImpl);

  // Step 8: the toolchain; discovery runs in the background from here on.
  auto provider = std::make_shared<ffmpegsetup::Provider>();
  auto manager = ffmpegsetup::NewManager({.BundledDirs = ffmpegsetup::DefaultBundledDirs()});
  CancelableContext toolchain = WithCancel(Context::Background());
  auto controller = std::make_shared<ffmpegsetup::Controller>(
      manager, provider, [emitter](const model::ToolchainSnapshot& s) {
        EmitRecord(emitter.get(), "tool:ffmpeg", s);
      });
  controller->Start(toolchain.ctx);

  // Steps 9 to 11: the projects-folder preference and the store.
  projectpreferences::Manager prefs(projectpreferences::Options{});
  auto media = std::make_shared<mediaAdapter>(provider.get());
  auto remote = std::make_shared<clientAdapter>(client->get());
  std::unique_ptr<store::ProjectStore> store = store::ProjectStore::New(store::Deps{
      .Emitter = emitter,
      .ProjectRoot = std::make_shared<projectRootAdapter>(&prefs),
      .Prober = media,
      .Audio = media,
      .Transcriber = remote,
      .Cleaner = remote,
      .Splitter = std::make_shared<splitterAdapter>(),
      .Renderer = std::make_shared<rendererAdapter>(provider.get()),
      .ConfigDir = "",
  });

  // Steps 12 and 13: job cancellation on sign-out, and "auth:changed".
  cancelJob = [&store] { (void)store->CancelJob(Context::Background()); };
  (*client)->sessions().SetOnChange(apiclient::PublishSessionChanges(emitter.get(), cancelJob));

  // Steps 14 to 17: the services and the media handler.
  RootFunc root = rootOf(store.get());
  OutputsFunc outputs = outputsOf(store.get());
  ffmpegsetup::FFmpegSetupService setup(controller);
  StoreService storeSvc(*store);
  FFMPEGService ffmpegSvc(provider.get());
  PreviewService previewSvc(store.get(), provider.get());
  system::SystemService sys(system::SystemServiceOptions{
      .desktop = &app,
      .root = root,
      .projectFolder = [&prefs]() -> std::optional<std::string> {
        projectpreferences::Snapshot s = prefs.Get();
        if (!s.Usable || s.Path.empty()) return std::nullopt;
        return s.Path;
      },
  });
  projectLoader loader(store.get());
  AppService appSvc(&loader, root);
  // Step 16: the update service; its start-up check (and the install of an
  // update deferred to this launch) runs once the application has started.
  UpdaterSetup updates = newUpdaterService(emitter.get(), store.get());
  if (updates.Err) {
    logging::Error("updater unavailable; application will continue", {{"error", updates.Err}});
  }
  UpdaterService& updater = *updates.Service;
  onStarted = [&updater] { updater.StartBackground(); };

  app.Register(authService(&auth));
  app.Register(setupService(&setup));
  app.Register(storeService(&storeSvc));
  app.Register(ffmpegService(&ffmpegSvc));
  app.Register(previewService(&previewSvc));
  app.Register(systemService(&sys, &prefs, root, outputs));
  app.Register(appService(&appSvc));
  app.Register(updaterService(&updater));
  media::Handler mediaHandler(root, outputs);
  app.Handle("/media/",
             [&mediaHandler](const shell::HttpRequest& r) { return mediaHandler.ServeHTTP(r); });

  // Step 18: the last project, before the interface opens.
  (void)loader.load(Context::Background());

  // Step 19: the shutdown hook.
  app.OnShutdown([&] {
    if (updates.Cancel) updates.Cancel();
    toolchain.cancel();
    controller->Close();
    if (Error err = store->CancelJob(Context::Background()); err && !Is(err, store::ErrNoJob())) {
      logging::Warn("shutdown: cancel job failed", {{"error", err}});
    }
    if (Error err = store->SaveAll(Context::Background()); err && !Is(err, store::ErrNoProject())) {
      logging::Warn("shutdown: SaveAll failed", {{"error", err}});
    }
  });

  // Step 20: the window (or the browser) and the shell's run.
  Error err = app.Start();
  if (!err) err = app.Run();
  if (err) {
    logging::Error("application exited with error", {{"error", err}});
    return 1;
  }
  return 0;
}

}  // namespace zelmar::app
