// The self-update flow as a small state machine: check after start-up,
// download and verify a newer release, keep it ready in the cache, then
// install it now (restart) or at the next launch (defer). Every change is
// published as a revisioned Snapshot.
//
// Thread safety: every operation may be called from any thread. Check,
// Defer and Install take op_ by try-lock, so a second one while another runs
// fails at once; GetSnapshot and Progress never take it. Lock order: op_,
// then mu_; Emit always runs after mu_ is released, so two emissions may
// arrive out of revision order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "updates/cache.h"
#include "updates/engine.h"
#include "updates/release.h"

namespace zelmar::updates {

inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusChecking = "checking";
inline constexpr std::string_view kStatusUpToDate = "up-to-date";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusError = "error";

// What "update:changed" carries.
struct Snapshot {
  uint64_t Revision = 0;
  std::string CurrentVersion = {};
  std::string Version = {};
  std::string Status = {};
  int64_t Written = 0;
  int64_t Total = 0;
  bool Ready = false;
  bool Deferred = false;
  std::string Error = {};

  bool operator==(const Snapshot&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{
        F("revision", &Snapshot::Revision), F("currentVersion", &Snapshot::CurrentVersion),
        F("version", &Snapshot::Version),   F("status", &Snapshot::Status),
        F("written", &Snapshot::Written),   F("total", &Snapshot::Total),
        F("ready", &Snapshot::Ready),       F("deferred", &Snapshot::Deferred),
        F("error", &Snapshot::Error)};
  }
};

// A snapshot with an operation's error (empty on success).
struct Outcome {
  updates::Snapshot Snapshot;
  zelmar::Error Err;
};

struct Config {
  bool Enabled = false;
  CheckRequest Request = {};
  std::shared_ptr<updates::Engine> Engine = {};
  std::shared_ptr<CachedProvider> Cache = {};
  // Publishes "update:changed"; may be empty.
  std::function<void(const Snapshot&)> Emit = {};
  // Runs right before the restart; may be empty.
  std::function<zelmar::Error(const Context&)> BeforeRestart = {};
};

// The time limits of the engine's check and download.
inline constexpr auto kCheckLimit = std::chrono::seconds(30);
inline constexpr auto kDownloadLimit = std::chrono::minutes(20);

class Controller {
 public:
  explicit Controller(Config cfg);

  Snapshot GetSnapshot() const;
  // The start-up flow, once per controller; returns when it ends, so run it
  // on a background task. A failure other than cancellation is logged.
  void Start(const Context& ctx);
  Outcome Check(const Context& ctx);
  Outcome Defer();
  Outcome Install(const Context& ctx);
  // The engine's progress report; dropped unless downloading.
  void Progress(const DownloadProgress& report);

 private:
  Snapshot publish(const std::function<void(Snapshot&)>& change);
  Outcome fail(const zelmar::Error& err);
  // Who asks: the check at start-up installs an update deferred to this
  // launch; the user's check never does.
  enum class CheckBy { kUser, kStartup };
  Outcome check(const Context& ctx, CheckBy by);
  Outcome install(const Context& ctx);
  zelmar::Error validateStaged() const;
  void discardCache();

  Config cfg_;
  std::mutex op_;  // one operation at a time, taken by try-lock
  mutable std::shared_mutex mu_;
  Snapshot snapshot_;  // guarded by mu_
  std::atomic<bool> started_{false};
};

}  // namespace zelmar::updates
