// The emitter through which every back-end component publishes events.
#pragma once

#include <string_view>

#include "base/emitter.h"

namespace zelmar::app {

// What the shell offers for publishing: its event bus, which accepts events
// from any thread and delivers them to every connected interface.
class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual void Publish(std::string_view name, const json::RawJSON& data) = 0;
};

class ShellEmitter final : public Emitter {
 public:
  explicit ShellEmitter(EventBus* app) : app_(app) {}
  // Publishes on the bus and logs "event: emitted" at Debug; without a bus
  // nothing is published and nothing logged.
  void Emit(std::string_view name, const json::RawJSON& payload) override;

 private:
  EventBus* app_;  // the shell application, or none
};

}  // namespace zelmar::app
