// The catalogue of the events the back end publishes to the interface: the
// eleven names with their payload records, in the order they are
// registered with the shell at start-up.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "model/model.h"
#include "store/project_store.h"
#include "updates/controller.h"
#include "wire/wire.h"

namespace zelmar::app {

// Checks that `payload` is the JSON form of the event's record: it decodes
// as that record and holds every member the record always writes.
using PayloadCheck = Error (*)(const json::RawJSON& payload);

struct EventSpec {
  std::string_view Name;
  std::string_view PayloadType;  // the C++ record, for the shell's typed registry
  PayloadCheck Check;
};

namespace internal {
Error checkMembers(const json::RawJSON& payload, std::string_view defaultEncoding);
}  // namespace internal

template <class T>
Error CheckPayload(const json::RawJSON& payload) {
  T decoded{};
  if (Error err = json::Decode(payload.text, decoded)) return err;
  return internal::checkMembers(payload, json::Encode(T{}));
}

inline constexpr EventSpec kEvents[] = {
    {"update:changed", "updates::Snapshot", &CheckPayload<updates::Snapshot>},
    {"tool:ffmpeg", "model::ToolchainSnapshot", &CheckPayload<model::ToolchainSnapshot>},
    {"auth:changed", "wire::SessionInfo", &CheckPayload<wire::SessionInfo>},
    {"project:updated", "model::StateEvent<model::ProjectData>",
     &CheckPayload<model::StateEvent<model::ProjectData>>},
    {"script:updated", "model::StateEvent<model::Script>",
     &CheckPayload<model::StateEvent<model::Script>>},
    {"clips:updated", "model::StateEvent<json::List<model::Clip>>",
     &CheckPayload<model::StateEvent<json::List<model::Clip>>>},
    {"job:progress", "model::JobProgress", &CheckPayload<model::JobProgress>},
    {"job:done", "model::JobTerminal", &CheckPayload<model::JobTerminal>},
    {"job:cancelled", "model::JobTerminal", &CheckPayload<model::JobTerminal>},
    {"job:error", "store::JobError", &CheckPayload<store::JobError>},
    {"workflow:updated", "model::StateEvent<model::WorkflowState>",
     &CheckPayload<model::StateEvent<model::WorkflowState>>},
};

// The entry named `name`, or null for a name outside the catalogue.
const EventSpec* FindEvent(std::string_view name);

// Checks an event against the catalogue: a known name with its record.
Error CheckEvent(std::string_view name, const json::RawJSON& payload);

}  // namespace zelmar::app
