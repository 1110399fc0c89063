#include "shell/internal/bridge_frame.h"

#include <charconv>
#include <vector>

#include "base/json.h"

namespace zelmar::shell::internal {
namespace {

// What a walk over the whole frame found: whether it is JSON, whether its
// top is an object, how deep it nests, and its top-level "t" and "id".
struct Head {
  bool json = false;
  bool object = false;
  size_t depth = 0;
  std::string type;
  std::optional<int64_t> id;
};

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

bool HexDigit(char c) {
  return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the string token that starts at `p` (its opening quote), or
// npos when it is not one.
size_t StringEnd(std::string_view s, size_t p) {
  for (++p; p < s.size(); ++p) {
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"') return p + 1;
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    if (++p >= s.size()) return std::string_view::npos;
    switch (s[p]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (p + 4 >= s.size()) return std::string_view::npos;
        for (int i = 1; i <= 4; ++i) {
          if (!HexDigit(s[p + i])) return std::string_view::npos;
        }
        p += 4;
        break;
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// The end of the number token at `p`, or npos; `integer` tells whether it
// has neither a fraction nor an exponent.
size_t NumberEnd(std::string_view s, size_t p, bool& integer) {
  auto digits = [&] {
    size_t from = p;
    while (p < s.size() && Digit(s[p])) ++p;
    return p > from;
  };
  integer = true;
  if (p < s.size() && s[p] == '-') ++p;
  if (p < s.size() && s[p] == '0') {
    ++p;
  } else if (!digits()) {
    return std::string_view::npos;
  }
  if (p < s.size() && s[p] == '.') {
    integer = false;
    ++p;
    if (!digits()) return std::string_view::npos;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    integer = false;
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (!digits()) return std::string_view::npos;
  }
  return p;
}

// A string token's text; a token is flat, so its reading is too.
std::optional<std::string> Decoded(std::string_view token) {
  Result<boost::json::value> v = json::Parse(token, 1);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Walks the frame with a stack of its own, so that no depth costs
// recursion, and reads only the top-level "t" and "id" (a later member of
// the same name replaces an earlier one, as in the parsed object).
Head ScanHead(std::string_view s) {
  Head head;
  enum class Member { kOther, kType, kID };
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose };
  std::vector<char> open;  // '{' or '[' of every container entered
  Member member = Member::kOther;
  Want want = Want::kValue;
  size_t p = 0;
  // A value at the top of the frame's object, seen by what it holds.
  auto topValue = [&](bool isType, bool isID) {
    if (open.size() != 1 || open.back() != '{') return;
    if (member == Member::kType && !isType) head.type.clear();
    if (member == Member::kID && !isID) head.id.reset();
  };
  while (true) {
    while (p < s.size() && Blank(s[p])) ++p;
    if (p == s.size()) return head;
    const char c = s[p];
    switch (want) {
      case Want::kValueOrClose:
        if (c == ']') {
          open.pop_back();
          ++p;
          want = Want::kCommaOrClose;
          break;
        }
        [[fallthrough]];
      case Want::kValue: {
        if (c == '{' || c == '[') {
          topValue(false, false);
          if (open.empty() && c == '{') head.object = true;
          open.push_back(c);
          head.depth = std::max(head.depth, open.size());
          ++p;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          break;
        }
        size_t end = std::string_view::npos;
        bool integer = false;
        if (c == '"') {
          end = StringEnd(s, p);
        } else if (c == '-' || Digit(c)) {
          end = NumberEnd(s, p, integer);
        } else {
          for (std::string_view word : {"true", "false", "null"}) {
            if (s.substr(p, word.size()) == word) end = p + word.size();
          }
        }
        if (end == std::string_view::npos) return head;
        std::string_view token = s.substr(p, end - p);
        bool isType = false, isID = false;
        if (open.size() == 1 && member == Member::kType && c == '"') {
          std::optional<std::string> text = Decoded(token);
          if (!text) return head;
          head.type = std::move(*text);
          isType = true;
        }
        // "-0" is read as a number with a sign, not as the integer 0.
        if (open.size() == 1 && member == Member::kID && integer && token != "-0") {
          int64_t v = 0;
          auto [last, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
          if (ec == std::errc() && last == token.data() + token.size()) {
            head.id = v;
            isID = true;
          }
        }
        topValue(isType, isID);
        p = end;
        want = Want::kCommaOrClose;
        break;
      }
      case Want::kKeyOrClose:
        if (c == '}') {
          open.pop_back();
          ++p;
          want = Want::kCommaOrClose;
          break;
        }
        [[fallthrough]];
      case Want::kKey: {
        if (c != '"') return head;
        size_t end = StringEnd(s, p);
        if (end == std::string_view::npos) return head;
        if (open.size() == 1) {
          std::optional<std::string> key = Decoded(s.substr(p, end - p));
          if (!key) return head;
          member = *key == "t" ? Member::kType : *key == "id" ? Member::kID : Member::kOther;
        }
        p = end;
        want = Want::kColon;
        break;
      }
      case Want::kColon:
        if (c != ':') return head;
        ++p;
        want = Want::kValue;
        break;
      case Want::kCommaOrClose:
        if (open.empty()) return head;  // something after the document
        if (c == ',') {
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
        } else {
          return head;
        }
        ++p;
        break;
    }
    if (want == Want::kCommaOrClose && open.empty()) {
      while (p < s.size() && Blank(s[p])) ++p;
      head.json = p == s.size();
      return head;
    }
  }
}

}  // namespace

BridgeFrame ReadBridgeFrame(std::string_view text) {
  BridgeFrame out;
  // The store's reader: numbers correctly rounded, and one beyond the range
  // of a double refused only where an argument takes it.
  Result<boost::json::value> v = json::ParseRecord(text, kFrameDepthLimit);
  if (v) {
    if (!v->is_object()) {
      out.fault = "not a JSON object";
      return out;
    }
    boost::json::object& obj = v->get_object();
    if (const auto* t = obj.if_contains("t"); t && t->is_string()) out.type = t->get_string();
    if (const auto* id = obj.if_contains("id"); id && id->is_int64()) out.id = id->get_int64();
    out.object = std::move(obj);
    return out;
  }
  // Too deep, or not JSON at all: a walk without a depth limit tells the two
  // apart and still finds what to answer to.
  Head head = ScanHead(text);
  if (!head.json) {
    out.fault = "not JSON";
    return out;
  }
  if (!head.object) {
    out.fault = "not a JSON object";
    return out;
  }
  out.type = std::move(head.type);
  out.id = head.id;
  if (head.depth > static_cast<size_t>(kFrameDepthLimit)) {
    out.fault = "nested too deep";
  } else {
    // JSON the reader still refuses: a number beyond the range of a double.
    out.fault = "unreadable";
    out.reason = v.error().Message();
  }
  return out;
}

}  // namespace zelmar::shell::internal
