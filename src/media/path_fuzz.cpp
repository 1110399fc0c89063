// The path rules under arbitrary URL paths: whatever comes in, an accepted
// path stays below the root, and cleaning is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "media/handler.h"
#include "system/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelmar;
  std::string_view rel(reinterpret_cast<const char*>(data), size);
  const std::string root = "/srv/zelmar/out";

  Result<std::string> abs = system::MediaPathToAbs(root, rel);
  if (abs) {
    if (*abs != root && !abs->starts_with(root + "/")) std::abort();
    if (system::CleanPath(*abs) != *abs) std::abort();
    std::string_view below = std::string_view(*abs).substr(root.size());
    if (below.find("/../") != std::string_view::npos || below.ends_with("/..")) std::abort();
  }

  std::string cleaned = system::CleanPath(rel);
  if (system::CleanPath(cleaned) != cleaned) std::abort();

  std::string mp = system::MediaPath(root, rel);
  if (!mp.empty() && !mp.starts_with('/') && !mp.starts_with("..") && !rel.starts_with('/')) {
    // A relative path comes back as it was, cleaned.
    if (mp != cleaned) std::abort();
  }

  std::string url = media::OutputURL(rel);
  if (!url.starts_with("/media/export/") || url.size() < 14 + 64) std::abort();
  return 0;
}
