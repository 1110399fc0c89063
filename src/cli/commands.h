// The commands of zelmar-cli over the domain services the application
// wires (app/domain.h), without the shell.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "cli/args.h"
#include "cli/output.h"

namespace zelmar::cli {

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // a stage or the service failed
inline constexpr int kExitUsage = 2;   // bad arguments or input
inline constexpr int kExitInterrupted = 130;
// The longest a command waits in all for a busy speech service.
inline constexpr std::chrono::minutes kBusyWaitLimit{10};

// The user's interrupt (SIGINT, SIGTERM): ends the context every wait of a
// command uses and runs the hook that cancels the running job.
//
// Thread safety: Interrupt may be called from any thread, once or more.
class Interruption {
 public:
  Interruption() : root_(WithCancel(Context::Background())) {}
  const Context& ctx() const { return root_.ctx; }
  bool Interrupted() const { return interrupted_.load(); }
  void Interrupt();
  // What Interrupt also does; runs at once when already interrupted.
  void SetHook(std::function<void()> hook);

 private:
  CancelableContext root_;
  std::atomic<bool> interrupted_{false};
  std::mutex mu_;
  std::function<void()> hook_;  // guarded by mu_
};

// Runs `inv` (any command but help and version); the exit status.
int Run(const Invocation& inv, const std::shared_ptr<Output>& out, Interruption& stop);

}  // namespace zelmar::cli
