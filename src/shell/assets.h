// The interface files served at the root path: whatever the interface build
// produced, compiled into the executable, or a placeholder page when the
// build found none.
#pragma once

#include <span>
#include <string_view>

namespace zelmar::shell {

struct Asset {
  std::string_view Path;  // below the root, without a leading "/": "index.html"
  std::string_view Body;
};

// The files compiled into this executable (generated at build time).
std::span<const Asset> EmbeddedAssets();

// The Content-Type for a file name, by its extension; application/octet-stream
// when unknown.
std::string_view AssetContentType(std::string_view path);

}  // namespace zelmar::shell
