/*
 * Tests for absolute paths and turns paths into absolute, normalised ones by text alone, without
 * resolving symbolic links.
 */
#include "store/internal/text_rules.h"

#include <filesystem>

#include "base/text.h"

namespace zelmar::store::internal {
bool IsAbsolutePath(std::string_view p) {
  return !p.empty() && p.front() == '/' && p.find('\0') == std::string_view::npos;
}

Result<std::string> CleanPath(std::string_view p) {
  std::filesystem::path path{std::string(p)};
  if (!path.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return Fail(Error::FromErrno("getwd", "", ec.value()));
    path = cwd / path;
  }
  // "/a/b/../" normalises to "/a/", and the loop then gives "/a"; a lone "/" stays.
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace zelmar::store::internal
