#include "app/updater_service.h"

namespace zelmar::app {

UpdaterService::UpdaterService(std::string currentVersion) {
  snapshot_.CurrentVersion = std::move(currentVersion);
  snapshot_.Status = "disabled";
}

Result<UpdateSnapshotPayload> UpdaterService::Install() const {
  return Fail(Error::New("no prepared update"));
}

Result<UpdateSnapshotPayload> UpdaterService::Defer() const {
  return Fail(Error::New("no prepared update"));
}

}  // namespace zelmar::app
