// The life of the toolchain as the interface sees it: discovery once at
// start-up, at most one managed installation at a time, activation of the
// resulting pair in the provider, and every change published as a
// revisioned ToolchainSnapshot.
//
// Thread safety: every operation may be called from any thread. mu_ is held
// only for short reads and writes; the emit callback, the provider and the
// manager's work always run outside it. Discovery and installations run on
// background threads that Close waits for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "ffmpegsetup/provider.h"
#include "ffmpegsetup/toolchain.h"
#include "model/model.h"

namespace zelmar::ffmpegsetup {

// Receives each published snapshot; may be called from any thread, and two
// publications may arrive out of revision order.
using EmitFunc = std::function<void(const model::ToolchainSnapshot&)>;

class Controller {
 public:
  // A null provider is replaced by a new empty one; `emit` may be empty.
  Controller(std::shared_ptr<Manager> manager, std::shared_ptr<Provider> provider, EmitFunc emit);
  // Stops listening to the provider, then closes the controller. The
  // provider may outlive it.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts discovery on a background thread with `ctx`, which also becomes
  // the parent of every installation's token. Returns at once.
  void Start(const Context& ctx);

  // The last published snapshot ("checking", revision 0, before any).
  model::ToolchainSnapshot Snapshot() const;

  // Starts an installation, or returns the running one's current snapshot.
  // Installation failures arrive as snapshots, never as this error, which
  // is always empty.
  Result<model::ToolchainSnapshot> Install();

  // Cancels the running installation; nothing when none runs. Always succeeds.
  Error Cancel();

  // Cancels the running installation and waits for every background thread.
  // Must not be called from the emit callback, which runs on those threads.
  void Close();

  const std::shared_ptr<Provider>& provider() const { return provider_; }

  // The clock of installation identifiers; for tests, before any Install.
  void setClock(std::function<Time()> now) { installNow_ = std::move(now); }

 private:
  void publish(model::ToolchainSnapshot snapshot);
  // Numbers `snapshot` with the next revision and makes it the current one.
  void storeLocked(model::ToolchainSnapshot& snapshot);
  void discover(Context ctx);
  void runInstall(Context ctx, std::string installID);
  void spawn(std::function<void()> task);

  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Provider> provider_;
  EmitFunc emit_;
  std::function<Time()> installNow_;

  mutable std::mutex mu_;
  model::ToolchainSnapshot snapshot_;  // guarded by mu_
  uint64_t revision_ = 0;              // guarded by mu_
  std::optional<CancelFunc> install_;  // guarded by mu_
  bool installing_ = false;            // guarded by mu_
  Context rootCtx_;                    // guarded by mu_

  std::mutex tasksMu_;              // taken after mu_ is released, never with it
  std::vector<std::thread> tasks_;  // guarded by tasksMu_
};

}  // namespace zelmar::ffmpegsetup
