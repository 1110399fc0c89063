#include "base/json.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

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

namespace {

// Builds the document as Boost's own parser does, except for numbers with a
// fraction or an exponent: Boost's reader may land one unit in the last
// place off, so a value read and written again would not read back the same.
// Those are read from their text, correctly rounded.
struct DocumentBuilder {
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string number;  // the parts of a number split across buffers
  // A number beyond the largest double reads as an infinity instead of
  // refusing the document (see ParseRecord).
  bool hugeAsInfinity = false;

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(sv_t s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv_t s, size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv_t s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv_t s, size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv_t s, ec_t&) {
    number.append(s.data(), s.size());
    // "-0" is how the writer puts a negative zero; as the integer 0 it
    // would lose its sign. Integer members read it as 0 all the same.
    if (i == 0 && number.starts_with('-')) {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    number.clear();
    return true;
  }
  bool on_uint64(uint64_t u, sv_t, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, sv_t s, ec_t& ec) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), exact);
    const bool negative = number.starts_with('-');
    number.clear();
    if (err == std::errc::result_out_of_range && std::fabs(d) >= 1) {
      if (hugeAsInfinity) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        st.push_double(negative ? -kInf : kInf);
        return true;
      }
      // Beyond the largest double: written back it would be null, so the
      // document is refused rather than read as something it does not say.
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    // Too small for a double reads as the parser's own value, zero or nearly.
    if (err == std::errc()) d = exact;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }
};

}  // namespace

namespace {

Result<boost::json::value> parseDocument(std::string_view text, size_t maxDepth,
                                         bool hugeAsInfinity) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  // Outside tools may print bytes that are not UTF-8 (file tags); the reader
  // replaces them rather than rejecting the whole document.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<DocumentBuilder> parser(options);
  parser.handler().st.reset();
  parser.handler().hugeAsInfinity = hugeAsInfinity;
  boost::system::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return Fail(Errorf("json: %s", ec.message()));
  return parser.handler().st.release();
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text, size_t maxDepth) {
  return parseDocument(text, maxDepth, false);
}

Result<boost::json::value> ParseRecord(std::string_view text, size_t maxDepth) {
  return parseDocument(text, maxDepth, true);
}

bool HoldsInfinity(const boost::json::value& v) {
  // A walk with a stack of its own: a document may be nested deeply.
  std::vector<const boost::json::value*> pending{&v};
  while (!pending.empty()) {
    const boost::json::value* at = pending.back();
    pending.pop_back();
    if (at->is_double() && std::isinf(at->get_double())) return true;
    if (at->is_array()) {
      for (const boost::json::value& e : at->get_array()) pending.push_back(&e);
    } else if (at->is_object()) {
      for (const auto& m : at->get_object()) pending.push_back(&m.value());
    }
  }
  return false;
}

Error OutOfRange(const Path& path) {
  std::string where = path.String();
  if (where.empty()) return Error::New("json: number beyond the range of a double");
  return Errorf("json: number beyond the range of a double in %s", where);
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
