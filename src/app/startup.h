// Start-up: builds every component in its fixed order, registers the
// services and the media handler with the shell, restores the last project,
// runs the shell, and saves at shutdown.
#pragma once

#include "app/build_settings.h"

namespace zelmar::app {

// Runs the application after the version check; the process exit status.
int Run(const BuildSettings& build);

}  // namespace zelmar::app
