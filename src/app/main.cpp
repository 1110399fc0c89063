// The process entry.
#include <cstdio>
#include <string_view>

#include "app/build_settings.h"
#include "app/startup.h"
#include "logging/logger.h"

int main(int argc, char** argv) {
  using namespace zelmar;
  // Exactly one argument "--version": print and leave before anything is
  // built, so no file or window is ever created for it.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fwrite(app::Build().Version.data(), 1, app::Build().Version.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  logging::New();
  return app::Run(app::Build());
}
