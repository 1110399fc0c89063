// Settings fixed when the application is built (CMake cache variables).
#pragma once

#include <string_view>

namespace zelmar::app {

struct BuildSettings {
  std::string_view Version;        // "1.3.0"
  std::string_view ServiceOrigin;  // base of every remote request
  std::string_view InsecureLocal;  // only the exact text "true" enables it
};

const BuildSettings& Build();

// Whether the insecure-local flag is on.
bool InsecureLocalEnabled(const BuildSettings& settings);

}  // namespace zelmar::app
