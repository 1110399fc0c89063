/*
 * Builds the text of a service error and refuses scripts that break the wire limits. Each check
 * stops at its first failure and returns an empty Error on success. ValidateScript ends in
 * ValidateWarnings, so one call covers a whole script.
 */
#include "wire/wire.h"

#include <string_view>

#include "base/text.h"

namespace zelmar::wire {

std::string APIError::Message() const {
  if (RetryAfter <= 0) return Detail.Message;
  return Sprintf("%s (retry in %d seconds)", Detail.Message, RetryAfter);
}

Error ValidateScript(const model::Script& script) {
  const auto& segs = script.Segments;
  if (segs.empty() || segs.size() > kMaxSegments) return Error::New("invalid segment count");
  for (size_t i = 0; i < segs.size(); ++i) {
    const model::SubtitleSegment& s = segs[i];
    bool ok =
        s.StartMs >= 0 && s.StartMs < s.EndMs && s.EndMs <= kMaxEndMs && !TrimSpace(s.Text).empty();
    // Neighbours may overlap or coincide, but neither starts nor ends may go backwards: 0-1000
    // then 500-1500 passes, 100-300 then 150-299 fails.
    if (ok && i > 0) ok = s.StartMs >= segs[i - 1].StartMs && s.EndMs >= segs[i - 1].EndMs;
    if (!ok) return Error::New("invalid script timing or text");
    if (s.Words.size() > kMaxSegmentWords) return Error::New("invalid word count");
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
  // An empty language and "unknown" both count as claiming none.
  if (!warnings.empty() && !script.Language.empty() && script.Language != "unknown") {
    return Error::New("warned script must not claim a target language");
  }
  return {};
}

}  // namespace zelmar::wire
