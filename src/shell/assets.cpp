/*
 * Picks the Content-Type for an embedded asset by comparing its extension with a fixed table,
 * falling back to a generic binary type.
 */
#include "shell/assets.h"

#include <string>

#include "system/paths.h"

namespace zelmar::shell {

std::string_view AssetContentType(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  // Keys are lower case and include the dot, because the match below is exact. The views point at
  // string literals, so a returned type stays valid after the call.
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::string ext = system::LowerExtension(path);
  for (const Entry& e : kTypes) {
    // A name without an extension falls through to the default.
    if (!ext.empty() && e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace zelmar::shell
