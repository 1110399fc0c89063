// The update service as this build offers it: self-update is not part of
// it yet, so the service reports the status "disabled" to every operation,
// as an update service that could not be built does.
#pragma once

#include <string>

#include "app/events.h"
#include "base/error.h"

namespace zelmar::app {

class UpdaterService {
 public:
  explicit UpdaterService(std::string currentVersion);

  UpdateSnapshotPayload GetSnapshot() const { return snapshot_; }
  // A disabled controller does nothing: the snapshot, no error.
  Result<UpdateSnapshotPayload> Check() const { return snapshot_; }
  Result<UpdateSnapshotPayload> Install() const;
  Result<UpdateSnapshotPayload> Defer() const;
  std::string CurrentVersion() const { return snapshot_.CurrentVersion; }
  std::string State() const { return snapshot_.Status; }

 private:
  UpdateSnapshotPayload snapshot_;
};

}  // namespace zelmar::app
