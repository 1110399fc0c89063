#include "base/json.h"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "base/text.h"

namespace zelmar::json {

void Path::PushMember(std::string_view name) {
  parts_.emplace_back(name, std::string::npos);
}
void Path::PushIndex(size_t index) {
  parts_.emplace_back(std::string_view(), index);
}
void Path::Pop() {
  parts_.pop_back();
}

std::string Path::String() const {
  std::string out;
  for (const auto& [name, index] : parts_) {
    if (index != std::string::npos) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += name;
    }
  }
  return out;
}

namespace {

// Bytes that end a run of text copied as it is: controls, the characters
// escaped on purpose, and every byte of a multi-byte sequence (checked and
// copied rune by rune).
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  for (int b = 0x80; b < 0x100; ++b) t[b] = true;
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) t[b] = true;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const size_t size = s.size();
  size_t i = 0;
  while (i < size) {
    size_t start = i;
    while (i < size && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + start, i - start);
    if (i == size) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(esc, sizeof esc);
        }
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, d.width);
    }
    i += d.width;
  }
  out += '"';
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 256;
  // Outside tools may print bytes that are not UTF-8 (file tags); the reader
  // replaces them rather than rejecting the whole document.
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec,
                                            boost::json::storage_ptr(), options);
  if (ec) return Fail(Errorf("json: %s", ec.message()));
  return v;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error TypeMismatch(const boost::json::value& v, std::string_view want, const Path& path) {
  std::string where = path.String();
  if (where.empty()) return Errorf("json: cannot read %s as %s", KindName(v), want);
  return Errorf("json: cannot read %s into %s of type %s", KindName(v), where, want);
}

std::string SanitizeUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.valid) {
      out.append(s.substr(0, d.width));
    } else {
      AppendRune(out, 0xFFFD);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool EqualFoldNames(std::string_view a, std::string_view b) {
  return EqualFoldASCII(a, b);
}

}  // namespace zelmar::json
