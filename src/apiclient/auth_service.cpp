/*
 * Builds the session-change handler, which keeps its own canceller but only borrows the emitter,
 * so the emitter must outlive it.
 */
#include "apiclient/auth_service.h"

namespace zelmar::apiclient {

Sessions::ChangeHandler PublishSessionChanges(Emitter* emitter, std::function<void()> cancelJob) {
  return [emitter, cancelJob = std::move(cancelJob)](const wire::SessionInfo& info) {
    if (info.Username.empty() && cancelJob) cancelJob();
    EmitRecord(emitter, kAuthChangedEvent, info);
  };
}

}  // namespace zelmar::apiclient
