#include "app/build_settings.h"

namespace zelmar::app {

const BuildSettings& Build() {
  static constexpr BuildSettings kSettings{
      ZELMAR_BUILD_VERSION,
      ZELMAR_BUILD_SERVICE_ORIGIN,
      ZELMAR_BUILD_INSECURE_LOCAL,
  };
  return kSettings;
}

bool InsecureLocalEnabled(const BuildSettings& settings) {
  return settings.InsecureLocal == "true";
}

}  // namespace zelmar::app
