/*
 * Caps a window's first and minimum sizes at the monitor's work area, each axis on its own, so one
 * unknown dimension still leaves the other limited.
 */
#include <algorithm>

#include "shell/internal/window.h"

namespace zelmar::shell::internal {

WindowSize FitToWorkArea(const WindowOptions& options, int areaWidth, int areaHeight) {
  WindowSize out{options.Width, options.Height, options.MinWidth, options.MinHeight};
  if (areaWidth > 0) {
    out.Width = std::min(out.Width, areaWidth);
    out.MinWidth = std::min(out.MinWidth, areaWidth);
  }
  if (areaHeight > 0) {
    out.Height = std::min(out.Height, areaHeight);
    out.MinHeight = std::min(out.MinHeight, areaHeight);
  }
  return out;
}

}  // namespace zelmar::shell::internal
