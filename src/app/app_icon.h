// The application icon carried inside the executable: a 1254 x 1254 PNG
// rendered from data/<application id>.svg when the application is built.
#pragma once

#include <string_view>

namespace zelmar::app {

std::string_view AppIcon();

}  // namespace zelmar::app
