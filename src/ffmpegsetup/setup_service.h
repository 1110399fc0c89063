// The interface-facing toolchain service: GetSnapshot, Install and Cancel
// over the setup controller.
//
// Thread safety: any thread may call it; Install and Cancel calls are
// serialised, so two calls from the interface never interleave.
#pragma once

#include <memory>
#include <mutex>

#include "base/error.h"
#include "ffmpegsetup/controller.h"
#include "model/model.h"

namespace zelmar::ffmpegsetup {

class FFmpegSetupService {
 public:
  explicit FFmpegSetupService(std::shared_ptr<Controller> controller)
      : controller_(std::move(controller)) {}

  model::ToolchainSnapshot GetSnapshot() const { return controller_->Snapshot(); }
  Result<model::ToolchainSnapshot> Install();
  Error Cancel();

 private:
  std::shared_ptr<Controller> controller_;
  std::mutex mu_;
};

}  // namespace zelmar::ffmpegsetup
