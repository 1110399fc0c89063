// The updater engine: asks its provider for a newer release, downloads and
// verifies it, stages it beside the running executable, and finally swaps it
// in by rename and re-executes the process.
//
// The staged file is named ".staging-<executable>-" plus a random suffix, in
// the executable's own folder so that the swap is one atomic rename on one
// file system. It is removed when the engine goes without having swapped it
// in; one left by a crash is removed when the next engine is built.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "updates/release.h"

namespace zelmar::updates {

// What the controller relies on.
//
// Threads: the controller calls one operation at a time (its operation lock
// held, its state lock not), on the thread of whoever asked it to check,
// install or restart.
// Check, DownloadAndInstall and Restart block on the network or the file
// system until they end or their context does; Restart does not return when
// it succeeds, so the process must have saved its work before.
class Engine {
 public:
  virtual ~Engine() = default;
  // A newer release from the provider, or none.
  virtual Result<std::optional<Release>> Check(const Context& ctx) = 0;
  // Downloads the release of the last Check through the same provider,
  // verifies its SHA-256 digest and stages it; an error means nothing
  // usable is staged.
  virtual Error DownloadAndInstall(const Context& ctx) = 0;
  // Where the staged update lies; empty before one is staged.
  virtual std::string DownloadedPath() const = 0;
  // Replaces the running executable with the staged one and re-executes
  // it; returns only when it could not.
  virtual Error Restart(const Context& ctx) = 0;
};

struct SelfEngineOptions {
  std::string CurrentVersion;  // strict semantic version
  std::string Platform;
  std::string Arch;
  std::shared_ptr<ReleaseProvider> Provider;
  // The executable to replace, links resolved.
  std::string Target;
  // The arguments of the re-executed process after argv[0]; absent takes
  // this process's own.
  std::optional<std::vector<std::string>> Args = {};
};

// Thread safety: every operation may be called from any thread; they are
// serialised by the engine's lock (the controller runs one at a time
// anyway). Progress callbacks run on the downloading thread.
class SelfEngine final : public Engine {
 public:
  // Checks the options and removes staged files a crash left behind.
  static Result<std::unique_ptr<SelfEngine>> New(SelfEngineOptions options);
  ~SelfEngine() override;

  // Receives the download progress; set before the first download.
  void OnProgress(ProgressFunc fn);

  Result<std::optional<Release>> Check(const Context& ctx) override;
  Error DownloadAndInstall(const Context& ctx) override;
  std::string DownloadedPath() const override;
  // Before the swap the staged executable must answer "--version" with the
  // release's version within 10 seconds, so that a build for another
  // machine or a mislabelled one never replaces a working executable.
  Error Restart(const Context& ctx) override;

 private:
  explicit SelfEngine(SelfEngineOptions options);
  void removeStagedLocked();

  SelfEngineOptions opts_;
  ProgressFunc progress_;
  mutable std::mutex mu_;
  std::optional<Release> release_;  // guarded by mu_; the last Check's
  std::string staged_;              // guarded by mu_
  bool swapped_ = false;            // guarded by mu_; the staged file is the target now
};

}  // namespace zelmar::updates
