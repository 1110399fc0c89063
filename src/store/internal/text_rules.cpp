#include "store/internal/text_rules.h"

#include <filesystem>

#include "base/text.h"

namespace zelmar::store::internal {
namespace {

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (!r.valid || !isSpace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Find the start of the last sequence: at most four bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune r = DecodeRune(s.substr(start));
    if (!r.valid || r.width != s.size() - start || !isSpace(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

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
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace zelmar::store::internal
