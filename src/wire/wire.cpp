#include "wire/wire.h"

#include <string_view>

#include "base/text.h"

namespace zelmar::json {

Error Codec<Time>::Read(const boost::json::value& v, Time& out, const ReadOptions&, Path& path) {
  if (!v.is_string()) return TypeMismatch(v, "RFC 3339 time", path);
  Result<Time> t = ParseRFC3339(std::string_view(v.get_string()));
  if (!t) return Errorf("json: %s: %w", path.String(), t.error());
  out = *t;
  return {};
}

}  // namespace zelmar::json

namespace zelmar::wire {

namespace {

// White space as Unicode defines it, so a text of no-break or ideographic
// spaces counts as empty too.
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

bool blank(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (!r.valid || !isSpace(r.rune)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace

std::string APIError::Message() const {
  if (RetryAfter <= 0) return Detail.Message;
  return Sprintf("%s (retry in %d seconds)", Detail.Message, RetryAfter);
}

Error ValidateScript(const model::Script& script) {
  const auto& segs = script.Segments;
  if (segs.empty() || segs.size() > kMaxSegments) return Error::New("invalid segment count");
  for (size_t i = 0; i < segs.size(); ++i) {
    const model::SubtitleSegment& s = segs[i];
    bool ok = s.StartMs >= 0 && s.StartMs < s.EndMs && s.EndMs <= kMaxEndMs && !blank(s.Text);
    if (ok && i > 0) ok = s.StartMs >= segs[i - 1].StartMs && s.EndMs >= segs[i - 1].EndMs;
    if (!ok) return Error::New("invalid script timing or text");
  }
  return ValidateWarnings(script);
}

Error ValidateWarnings(const model::Script& script) {
  const auto& warnings = script.Warnings;
  if (warnings.size() > kMaxWarnings) return Error::New("invalid warning count");
  const auto count = static_cast<int64_t>(script.Segments.size());
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (!model::Valid(warnings[i], count)) return Errorf("invalid translation warning %d", i);
  }
  if (!warnings.empty() && !script.Language.empty() && script.Language != "unknown") {
    return Error::New("warned script must not claim a target language");
  }
  return {};
}

}  // namespace zelmar::wire
