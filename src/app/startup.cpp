#include "app/startup.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/auth_service.h"
#include "app/app_icon.h"
#include "app/app_service.h"
#include "app/build_settings.h"
#include "app/domain.h"
#include "app/events.h"
#include "app/media_services.h"
#include "app/shell_emitter.h"
#include "app/store_service.h"
#include "app/updater_service.h"
#include "ffmpegsetup/setup_service.h"
#include "logging/logger.h"
#include "media/handler.h"
#include "projectpreferences/projects_folder.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "system/system_service.h"

namespace zelmar::app {
namespace {

using shell::Op;

// The shell's event bus as the emitter sees it. Events outside the
// catalogue are a programming error: they are logged and not sent.
class ApplicationBus final : public EventBus {
 public:
  explicit ApplicationBus(shell::Application* app) : app_(app) {}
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

shell::Service ffmpegService(FFMPEGService* ff) {
  return {"FFMPEGService",
          {
              {"Probe", Op(ff, &FFMPEGService::Probe)},
              {"GrabFrame", Op(ff, &FFMPEGService::GrabFrame)},
              {"PosterPosition", Op(ff, &FFMPEGService::PosterPosition)},
          }};
}

shell::Service previewService(PreviewService* p) {
  return {"PreviewService",
          {{"Frame", Op(p, &PreviewService::Frame)},
           {"CanvasFrame", Op(p, &PreviewService::CanvasFrame)}}};
}

// A dialog titled by its one argument, the interface's words in the user's
// language; a call without one (an older interface, a test) gets the English
// title.
shell::Operation titledDialog(std::function<Result<std::string>(const std::string&)> open) {
  shell::Operation withTitle = Op([open](std::string title) { return open(title); });
  shell::Operation untitled = Op([open] { return open(""); });
  return [withTitle = std::move(withTitle), untitled = std::move(untitled)](
             const Context& ctx, const shell::Args& args) {
    return args.empty() ? untitled(ctx, args) : withTitle(ctx, args);
  };
}

shell::Service systemService(system::SystemService* sys, projectpreferences::ProjectsFolder* prefs,
                             RootFunc root, OutputsFunc outputs) {
  return {"SystemService",
          {
              {"OpenVideoFile",
               titledDialog([sys](const std::string& t) { return sys->OpenVideoFile(t); })},
              {"OpenImageFile",
               titledDialog([sys](const std::string& t) { return sys->OpenImageFile(t); })},
              {"OpenProjectFile",
               titledDialog([sys](const std::string& t) { return sys->OpenProjectFile(t); })},
              {"SelectFolder",
               titledDialog([sys](const std::string& t) { return sys->SelectFolder(t); })},
              {"GetProjectFolder", Op([prefs] { return prefs->Get(); })},
              {"SelectProjectFolder",
               [prefs, sys](const Context& ctx, const shell::Args& args) {
                 auto select = [prefs, sys](const std::string& title) {
                   return prefs->Select([sys, title](const std::string& initial) {
                     return sys->SelectProjectFolderDialog(initial, title);
                   });
                 };
                 shell::Operation op =
                     args.empty() ? Op([select] { return select(""); })
                                  : Op([select](std::string title) { return select(title); });
                 return op(ctx, args);
               }},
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

// The running application. Members are built in declaration order and
// destroyed in reverse: the media handler and the bridge services go first,
// then the domain services, and the shell last, because the store and the
// toolchain publish into it until they end. The shutdown hook runs before
// any of that, when the shell's run ends.
class Program {
 public:
  // Builds everything over `remote` and registers the services and the
  // media handler with the shell.
  Program(const BuildSettings& build, Remote& remote, shell::Options options);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Restores the last project, opens the window (or the browser) and runs
  // the shell until it ends; the process exit status.
  int run();

 private:
  // The update service's start-up check (and the install of an update
  // deferred to this launch) runs once the application has started.
  shell::Options checkingForUpdatesOnStart(shell::Options options);
  void registerServices();
  // The shutdown hook: update work and toolchain discovery end, the job is
  // cancelled and the project saved.
  void shutdown();

  const BuildSettings& build_;
  Remote& remote_;

  // The shell application and the emitter publishing on its event bus.
  shell::Application shell_;
  ApplicationBus bus_{&shell_};
  ShellEmitter emitter_{&bus_};
  // The store and the controllers hold the emitter; it lives as long as the shell.
  std::shared_ptr<Emitter> sharedEmitter_{std::shared_ptr<Emitter>(), &emitter_};

  Domain domain_;

  // The bridge services over the domain, and the media handler.
  RootFunc root_;
  OutputsFunc outputs_;
  ffmpegsetup::FFmpegSetupService setup_;
  FFMPEGService ffmpeg_;
  PreviewService preview_;
  system::SystemService system_;
  ProjectLoader loader_;
  AppService app_;
  UpdaterSetup updates_;
  media::Handler media_;
};

Program::Program(const BuildSettings& build, Remote& remote, shell::Options options)
    : build_(build),
      remote_(remote),
      shell_(checkingForUpdatesOnStart(std::move(options))),
      domain_(build, remote, sharedEmitter_),
      root_(rootOf(&domain_.Store())),
      outputs_(outputsOf(&domain_.Store())),
      setup_(domain_.Toolchain()),
      ffmpeg_(&domain_.Provider()),
      preview_(&domain_.Store(), &domain_.Provider()),
      system_(system::SystemServiceOptions{
          .desktop = &shell_,
          .root = root_,
          .projectFolder = [this]() -> std::optional<std::string> {
            projectpreferences::Snapshot s = domain_.ProjectsFolder().Get();
            if (!s.Usable || s.Path.empty()) return std::nullopt;
            return s.Path;
          },
      }),
      loader_(&domain_.Store()),
      app_(&loader_, root_),
      updates_(
          newUpdaterService(sharedEmitter_.get(), &domain_.Store(), UpdaterEnvironmentFor(build_))),
      media_(root_, outputs_) {
  if (updates_.Err) {
    logging::Error("updater unavailable; application will continue", {{"error", updates_.Err}});
  }
  registerServices();
}

shell::Options Program::checkingForUpdatesOnStart(shell::Options options) {
  options.OnStarted = [this] { updates_.Service->StartBackground(); };
  return options;
}

void Program::registerServices() {
  shell_.Register(authService(&remote_.Auth()));
  shell_.Register(setupService(&setup_));
  shell_.Register(StoreService(&domain_.Store()));
  shell_.Register(ffmpegService(&ffmpeg_));
  shell_.Register(previewService(&preview_));
  shell_.Register(systemService(&system_, &domain_.ProjectsFolder(), root_, outputs_));
  shell_.Register(appService(&app_));
  shell_.Register(updaterService(updates_.Service.get()));
  shell_.Handle("/media/", [this](const serve::HttpRequest& r) { return media_.ServeHTTP(r); });
}

void Program::shutdown() {
  if (updates_.Cancel) updates_.Cancel();
  domain_.Shutdown();
}

int Program::run() {
  // The last project is restored before the interface opens; a failure is
  // logged by the loader and answered to the interface when it asks.
  loader_.load(Context::Background()).IgnoreError();
  shell_.OnShutdown([this] { shutdown(); });
  Error err = shell_.Start();
  if (!err) err = shell_.Run();
  if (err) {
    logging::Error("application exited with error", {{"error", err}});
    return 1;
  }
  return 0;
}

}  // namespace

int Run(const BuildSettings& build) {
  // Machines without a Secret Service keep the sign-in in a file, when asked.
  Result<std::unique_ptr<Remote>> remote = Remote::Connect(build, CredentialsFileFromEnvironment());
  if (!remote) return 1;
  shell::Options base;
  base.ApplicationID = ZELMAR_BUILD_APP_ID;
  base.Icon = AppIcon();
  Result<shell::Options> options = shell::OptionsFromEnvironment(std::move(base));
  if (!options) {
    logging::Error("application exited with error", {{"error", options.error()}});
    return 1;
  }
  Program program(build, **remote, std::move(*options));
  return program.run();
}

}  // namespace zelmar::app
