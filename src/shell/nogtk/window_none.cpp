// Builds without WebKitGTK have no window mode.
#include "shell/internal/window.h"

namespace zelmar::shell::internal {

std::unique_ptr<Window> NewWindow() {
  return nullptr;
}

}  // namespace zelmar::shell::internal
