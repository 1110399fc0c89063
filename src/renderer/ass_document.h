// The ASS ("v4.00+") subtitle document burned into clips and preview frames:
// one style, every cue centred on one point of the canvas, times relative to
// the clip start.
//
// Thread safety: pure functions, except resolveStyle, which asks the
// system font configuration (safe from any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace zelmar::renderer {

// The document for `clip` on a canvas of width × height pixels (720 × 1280
// for values of 0 or less). Every line ends with a line feed.
std::string buildAss(const model::SubtitleStyle& style, int width, int height,
                     const model::Clip& clip);

// Writes buildAss(...) to `path` (permission bits 0644), replacing any file.
// Errors: "renderer: writing ass <path>: ...".
Error writeAss(const std::string& path, const model::SubtitleStyle& style, int width, int height,
               const model::Clip& clip);

struct ResolvedStyle {
  model::SubtitleStyle Style;  // family and size resolved; the rest unchanged
  bool FontFallback = false;   // the system font configuration replaced the family
};

// What the font configuration picks for a literal family pattern, as
// `fc-match -f %{family}` prints it (families separated by commas), or
// nothing when it cannot tell.
using FamilyMatcher =
    std::function<std::optional<std::string>(const Context& ctx, const std::string& pattern)>;

// The family (Arial when blank) and size (model::kDefaultFontSizePx when not
// above 0), with the family replaced by the first family the system font
// configuration picks for it (asked in this process through the fontconfig
// library). When it cannot tell, the family stays as requested. Never fails.
ResolvedStyle resolveStyle(const Context& ctx, const model::SubtitleStyle& style);

// resolveStyle with the question put to `match` (none: the request stands).
ResolvedStyle resolveStyleWith(const Context& ctx, const model::SubtitleStyle& style,
                               const FamilyMatcher& match);
// resolveStyle with the question put to the fc-match executable given;
// empty means none.
ResolvedStyle resolveStyleWith(const Context& ctx, const model::SubtitleStyle& style,
                               const std::string& fcMatchPath);

// The fontconfig library's answer for a literal pattern, the same as
// `fc-match -f %{family} -- <pattern>`.
std::optional<std::string> matchFamilyInProcess(const std::string& pattern);

// "H:MM:SS.cc" with hundredths truncated; negatives count as 0.
std::string assTime(int64_t ms);

// "#RRGGBB" (or without "#") as "&H00BBGGRR"; `fallback` when it does not
// parse, and white when neither does.
std::string assColor(std::string_view hex, std::string_view fallback);

// Line breaks become \N and braces are escaped, so text cannot carry
// override tags.
std::string escapeAssText(std::string_view text);

// The override placing a cue: {\an5\pos(x,y)}.
std::string assPlacement(const model::SubtitleStyle& style, int width, int height);

}  // namespace zelmar::renderer
