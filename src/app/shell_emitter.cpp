/*
 * Passes events on to the shell's bus and logs their topic, not their payload.
 */
#include "app/shell_emitter.h"

#include "logging/logger.h"

namespace zelmar::app {

void ShellEmitter::Emit(std::string_view name, const json::RawJSON& payload) {
  if (!app_) return;
  app_->Publish(name, payload);
  logging::Debug("event: emitted", {{"topic", name}});
}

}  // namespace zelmar::app
