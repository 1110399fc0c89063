/*
 * Builds the remote client and, over it, the toolchain, the preferences and the project store,
 * then takes them down again. Control runs both ways between the two classes: the store calls the
 * service through an adapter, while a session change comes back through a hook that Domain plants
 * in Remote. That hook and the session listener hold bare pointers into the domain, so the
 * destructor removes both. Shutdown has to run before destruction, while the store can still
 * cancel and save.
 */
#include "app/domain.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "apiclient/credentials_file.h"
#include "apiclient/keyring.h"
#include "apiclient/sessions.h"
#include "app/adapters.h"
#include "ffmpegsetup/toolchain.h"
#include "logging/logger.h"
#include "platform/http_client.h"

namespace zelmar::app {

// An unset and an empty variable both give "". The path is normalised as text only, without
// resolving symlinks: "a/../cred" under /home/u becomes /home/u/cred. If the working directory
// can't be had, the value comes back as given, possibly relative.
std::string CredentialsFileFromEnvironment() {
  const char* named = std::getenv(apiclient::kCredentialsFileVariable);
  if (!named || !*named) return "";
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(named, ec);
  return ec ? std::string(named) : path.lexically_normal().string();
}

Result<std::unique_ptr<Remote>> Remote::Connect(const BuildSettings& build,
                                                const std::string& credentialsFile) {
  std::optional<platform::HttpClientOptions> http;
  // Left disengaged when no CA file is set, so the client gets no options at all rather than
  // options with an empty path.
  if (!build.TrustedCAFile.empty()) {
    http = platform::HttpClientOptions{.CAFile = std::string(build.TrustedCAFile)};
  }
  std::shared_ptr<apiclient::Credentials> credentials;
  if (credentialsFile.empty()) {
    credentials = std::make_shared<apiclient::Keyring>(std::string(build.ServiceOrigin));
  } else {
    logging::Info("apiclient: the sign-in is kept in a file", {{"path", credentialsFile}});
    credentials = std::make_shared<apiclient::CredentialsFile>(credentialsFile);
  }
  Result<std::unique_ptr<apiclient::Client>> client = apiclient::Client::New(
      build.ServiceOrigin, http, InsecureLocalEnabled(build), std::move(credentials));
  if (!client) {
    logging::Error("invalid server configuration", {{"error", client.error()}});
    return Fail(client.error());
  }
  // Runs only once the client exists, so a bad configuration returns with the old credentials
  // untouched. A failed removal fails the whole connection.
  if (Error err = apiclient::RemoveLegacyCredentials()) {
    logging::Error("could not remove legacy plaintext credentials", {{"error", err}});
    return Fail(err);
  }
  return std::unique_ptr<Remote>(new Remote(std::move(*client)));
}

// The lambda reads cancelJob_ at each call, so a Domain can set it later; while it is empty,
// nothing is cancelled.
Remote::Remote(std::unique_ptr<apiclient::Client> client)
    : client_(std::move(client)), auth_(client_->sessions(), [this] {
        if (cancelJob_) cancelJob_();
      }) {}

Domain::Domain(const BuildSettings& build, Remote& remote, std::shared_ptr<Emitter> emitter,
               int renderJobs, store::OtherRenders otherRenders, BusyWait busy)
    : remote_(remote),
      provider_(std::make_shared<ffmpegsetup::Provider>()),
      discovery_(WithCancel(Context::Background())),
      controller_(std::make_shared<ffmpegsetup::Controller>(
          ffmpegsetup::NewManager(
              {.BundledDirs = ffmpegsetup::DefaultBundledDirs(),
               .HTTPClient = ffmpegsetup::NewHTTPClient(FFmpegDownloadOptions(build)),
               .Table = FFmpegReleaseTable(build)}),
          provider_,
          [emitter](const model::ToolchainSnapshot& s) {
            EmitRecord(emitter.get(), "tool:ffmpeg", s);
          })),
      prefs_(projectpreferences::Options{}) {
  // Discovery runs under this context, which is how Shutdown can end it.
  controller_->Start(discovery_.ctx);

  // The adapters take bare pointers to provider_ and prefs_; store_ is declared last and so
  // destroyed before either.
  auto media = std::make_shared<MediaAdapter>(provider_.get());
  auto client = std::make_shared<ClientAdapter>(&remote.Client(), std::move(busy));
  store_ = store::ProjectStore::New(store::Deps{
      .Emitter = emitter,
      .ProjectRoot = std::make_shared<ProjectRootAdapter>(&prefs_),
      .Prober = media,
      .Audio = media,
      .Transcriber = client,
      .Cleaner = client,
      .Splitter = std::make_shared<SplitterAdapter>(),
      .Renderer = std::make_shared<RendererAdapter>(provider_.get(), renderJobs),
      .ConfigDir = "",
      .OtherRenders = otherRenders,
  });

  // Signing out stops the job first, so that it does not fail on a session
  // that is going away; then the change goes out as "auth:changed".
  store::ProjectStore* store = store_.get();
  // With no job running there is nothing to stop ("store: no job is running").
  remote.cancelJob_ = [store] { store->CancelJob(Context::Background()).IgnoreError(); };
  // Has to follow the assignment above, or an empty function would be passed on.
  remote.Client().sessions().SetOnChange(
      apiclient::PublishSessionChanges(emitter.get(), remote.cancelJob_));
}

Domain::~Domain() {
  // The remote outlives this: a later session change (a renewal ending
  // during shutdown, a sign-out) must reach neither the store nor the emitter.
  remote_.Client().sessions().SetOnChange(nullptr);
  // Clearing the listener is not enough, since auth_ reaches the store through this function as
  // well.
  remote_.cancelJob_ = nullptr;
}

// Each step runs even if the one before failed, so a job that can't be cancelled doesn't keep the
// project from being saved.
void Domain::Shutdown() {
  discovery_.cancel();
  controller_->Close();
  if (Error err = store_->CancelJob(Context::Background()); err && !Is(err, store::ErrNoJob())) {
    logging::Warn("shutdown: cancel job failed", {{"error", err}});
  }
  if (Error err = store_->SaveAll(Context::Background()); err && !Is(err, store::ErrNoProject())) {
    logging::Warn("shutdown: SaveAll failed", {{"error", err}});
  }
}

}  // namespace zelmar::app
