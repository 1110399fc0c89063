// The domain services every Zelmar program builds the same way, with or
// without the shell: the remote service with its sessions and sign-in, the
// FFmpeg toolchain with its background discovery, the projects-folder
// preference and the project store over all of them.
//
// A program builds a Remote first, then its own emitter, then a Domain over
// both, and destroys them in the reverse order. Domain::Shutdown is the
// domain's part of a program's shutdown.
//
// Threads: both are built and destroyed on one thread; what they hand out
// may be used from any thread, as each component allows.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apiclient/auth_service.h"
#include "apiclient/client.h"
#include "app/build_settings.h"
#include "app/busy_wait.h"
#include "base/context.h"
#include "base/emitter.h"
#include "base/error.h"
#include "ffmpegsetup/controller.h"
#include "ffmpegsetup/provider.h"
#include "projectpreferences/projects_folder.h"
#include "store/project_store.h"

namespace zelmar::app {

class Domain;

// The credentials file ZELMAR_CREDENTIALS_FILE names, as an absolute path;
// empty when it names none.
std::string CredentialsFileFromEnvironment();

// The remote client over the build's service origin and the sign-in
// operations over its sessions.
class Remote {
 public:
  // The client, after the plaintext credentials of older builds are gone.
  // The sign-in is kept in `credentialsFile` when one is named, else in the
  // keychain. A failure is logged ("invalid server configuration", "could
  // not remove legacy plaintext credentials") and returned.
  static Result<std::unique_ptr<Remote>> Connect(const BuildSettings& build,
                                                 const std::string& credentialsFile = {});

  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  apiclient::Client& Client() const { return *client_; }
  apiclient::AuthService& Auth() { return auth_; }

 private:
  friend class Domain;
  explicit Remote(std::unique_ptr<apiclient::Client> client);

  std::unique_ptr<apiclient::Client> client_;
  // What signing out does to the store's job; set by the Domain over this.
  std::function<void()> cancelJob_;
  apiclient::AuthService auth_;
};

// The toolchain, the projects-folder preference and the store, publishing
// through one emitter.
class Domain {
 public:
  // Starts toolchain discovery in the background, builds the store over the
  // adapters, and lets a sign-out of `remote` cancel the store's job before
  // "auth:changed" goes out. `remote` and `emitter` outlive this.
  // `renderJobs`: clips rendered at once, 0 to choose from the cores
  // (renderer::RenderJobs). The toolchain's downloads follow `build`.
  // `otherRenders`: what a render does while another process renders the
  // project. `busy`: what a transcription does while the speech service is
  // busy (by default the failure is told).
  Domain(const BuildSettings& build, Remote& remote, std::shared_ptr<Emitter> emitter,
         int renderJobs = 0, store::OtherRenders otherRenders = store::OtherRenders::kRefuse,
         BusyWait busy = {});
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  ffmpegsetup::Provider& Provider() const { return *provider_; }
  const std::shared_ptr<ffmpegsetup::Controller>& Toolchain() const { return controller_; }
  projectpreferences::ProjectsFolder& ProjectsFolder() { return prefs_; }
  store::ProjectStore& Store() const { return *store_; }

  // Ends discovery and any installation, cancels the running job and saves
  // the open project; failures other than "no job" and "no project" are
  // logged. Call once, before destruction.
  void Shutdown();

 private:
  Remote& remote_;
  std::shared_ptr<ffmpegsetup::Provider> provider_;
  CancelableContext discovery_;
  std::shared_ptr<ffmpegsetup::Controller> controller_;
  projectpreferences::ProjectsFolder prefs_;
  std::unique_ptr<store::ProjectStore> store_;
};

}  // namespace zelmar::app
