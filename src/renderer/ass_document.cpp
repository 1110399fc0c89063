/*
 * Turns a clip's subtitle segments and style into an ASS script and stores it, and separately
 * works out which installed font family answers for the requested one. The script is assembled as
 * one string from small helpers for time, colour, position and text, then written in a single
 * pass. Font lookup goes through one shared routine that takes a matcher, backed either by the
 * fontconfig library or by an external program. Building a script does no font lookup, so a caller
 * who wants the matched family must pass in the resolved style.
 */
#include "renderer/ass_document.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/text.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace zelmar::renderer {
namespace {

constexpr int kDefaultWidth = 720;
constexpr int kDefaultHeight = 1280;
constexpr std::string_view kDefaultFamily = "Arial";

// The result is a view into the argument and lives only as long as that text does. Text of nothing
// but whitespace gives an empty view.
std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct rgb {
  int r = 0, g = 0, b = 0;
};

// Only leads to the fallback colour; the message never reaches the user.
Result<rgb> parseHexColor(std::string_view text) {
  // Outer whitespace and one leading "#" are optional, but exactly six digits must remain, so the
  // short form "#FFF" is rejected. "#FF8000" gives 255, 128, 0.
  text = trimSpace(text);
  if (text.starts_with('#')) text.remove_prefix(1);
  if (text.size() != 6) return Fail(Errorf("invalid hex colour %q", text));
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    v[i] = hexDigit(text[i]);
    if (v[i] < 0) return Fail(Errorf("invalid hex digit %q", std::string(1, text[i])));
  }
  return rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

// Trimming only decides whether the name is blank; any other name is returned exactly as given.
std::string familyOf(const model::SubtitleStyle& style) {
  if (trimSpace(style.FontFamily).empty()) return std::string(kDefaultFamily);
  return style.FontFamily;
}

int64_t sizeOf(const model::SubtitleStyle& style) {
  return style.FontSizePx > 0 ? style.FontSizePx : model::kDefaultFontSizePx;
}

double placementPct(double v) {
  return std::clamp(v, 0.0, 100.0);
}

// A family name as a literal fontconfig pattern: "-" (point sizes), ":"
// (properties) and "," (alternatives) would otherwise change what is asked.
std::string fontconfigLiteral(std::string_view family) {
  // The backslash is escaped too, since it is the escape character itself: "Semi-Sans" becomes
  // "Semi\-Sans".
  std::string out;
  for (char c : family) {
    if (c == '\\' || c == '-' || c == ':' || c == ',') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// ASS times have hundredths, and the remainder is cut off, not rounded: 3723456 ms gives
// "1:02:03.45". Negative times become zero.
std::string assTime(int64_t ms) {
  if (ms < 0) ms = 0;
  int64_t hours = ms / 3600000;
  int64_t minutes = ms / 60000 % 60;
  int64_t seconds = ms / 1000 % 60;
  int64_t hundredths = ms % 1000 / 10;
  return Sprintf("%d:%02d:%02d.%02d", hours, minutes, seconds, hundredths);
}

// Cannot fail: a bad colour gives way to the fallback, and a bad fallback to white. ASS stores
// alpha first, with 00 meaning opaque, and then blue, green and red, so "#FF8000" becomes
// "&H000080FF".
std::string assColor(std::string_view hex, std::string_view fallback) {
  Result<rgb> c = parseHexColor(hex);
  if (!c) c = parseHexColor(fallback);
  if (!c) c = rgb{255, 255, 255};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "&H00";
  for (int v : {c->b, c->g, c->r}) {
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

// An event takes up one line of the script, so a raw line break would cut it short; "\r\n", a lone
// "\r" and a lone "\n" each become a single "\N". Braces are escaped because they would open a
// block of override tags.
std::string escapeAssText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\\N";
    } else if (c == '\n') {
      out += "\\N";
    } else if (c == '{') {
      out += "\\{";
    } else if (c == '}') {
      out += "\\}";
    } else {
      out += c;
    }
  }
  return out;
}

std::string assPlacement(const model::SubtitleStyle& style, int width, int height) {
  double x = style.XPct;
  double y = style.YPct;
  // Both values at exactly zero count as "not set" and mean the centre. The test comes before
  // clamping, so -5 and -5 end up in the top left corner, and 0 with 50 stays on the left edge.
  if (x == 0 && y == 0) {
    x = 50;
    y = 50;
  } else {
    x = placementPct(x);
    y = placementPct(y);
  }
  auto px = static_cast<int64_t>(std::round(width * (x / 100)));
  auto py = static_cast<int64_t>(std::round(height * (y / 100)));
  // The tag \an5 puts the middle of the text on the point. In a 720 by 1280 frame, 50 and 80
  // percent give (360,1024).
  return Sprintf("{\\an5\\pos(%d,%d)}", px, py);
}

std::string buildAss(const model::SubtitleStyle& style, int width, int height,
                     const model::Clip& clip) {
  // Width and height fall back separately, and the script resolution below uses the same values as
  // the placement, so \pos coordinates are frame pixels.
  if (width <= 0) width = kDefaultWidth;
  if (height <= 0) height = kDefaultHeight;
  std::string primary = assColor(style.ColorHex, "#FFFFFF");
  std::string doc;
  doc += "[Script Info]\n";
  doc += "ScriptType: v4.00+\n";
  doc += "WrapStyle: 0\n";
  doc += "ScaledBorderAndShadow: yes\n";
  doc += Sprintf("PlayResX: %d\n", width);
  doc += Sprintf("PlayResY: %d\n", height);
  doc += "\n";
  doc += "[V4+ Styles]\n";
  doc +=
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
  // The values must follow the order of the Format line above. The outline is 2 wide, there is no
  // shadow, and alignment 5 matches the \an5 in each event.
  doc += Sprintf("Style: Default,%s,%d,%s,%s,%s,&H00000000,0,0,0,0,100,100,0,0,1,%d,0,5,0,0,0,1\n",
                 familyOf(style), sizeOf(style), primary, primary,
                 assColor(style.OutlineHex, "#000000"), 2);
  doc += "\n";
  doc += "[Events]\n";
  doc += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  std::string placement = assPlacement(style, width, height);
  int64_t clipEnd = clip.EndMs - clip.StartMs;
  for (const model::SubtitleSegment& seg : clip.Segments) {
    // Segment times are on the source's timeline and are shifted to the clip's start, then cut to
    // its length. For a clip from 10000 to 15000, a segment from 9500 to 11200 becomes 0 to 1200,
    // while one from 16000 to 17000 becomes 6000 to 5000 and is skipped.
    int64_t start = std::max<int64_t>(seg.StartMs - clip.StartMs, 0);
    int64_t end = std::min(seg.EndMs - clip.StartMs, clipEnd);
    if (start >= end) continue;
    doc += Sprintf("Dialogue: 0,%s,%s,Default,,0,0,0,,%s%s\n", assTime(start), assTime(end),
                   placement, escapeAssText(seg.Text));
  }
  return doc;
}

Error writeAss(const std::string& path, const model::SubtitleStyle& style, int width, int height,
               const model::Clip& clip) {
  std::string doc = buildAss(style, width, height, clip);
  auto fail = [&](std::string_view op, int errnum) {
    return Errorf("renderer: writing ass %s: %w", path, Error::FromErrno(op, path, errnum));
  };
  // An existing file is emptied here, so a later failure leaves only what was written up to then.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open", errno);
  size_t off = 0;
  // One write may take only part of the data, so the loop goes on from the offset reached; an
  // interrupted call is repeated without moving it.
  while (off < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + off, doc.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int errnum = errno;
      ::close(fd);
      return fail("write", errnum);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return fail("close", errno);
  return {};
}

ResolvedStyle resolveStyleWith(const Context& ctx, const model::SubtitleStyle& style,
                               const FamilyMatcher& match) {
  // Without a matcher or a usable answer, the requested family is kept and no fallback is
  // reported; blank names and non-positive sizes have already been replaced by defaults.
  ResolvedStyle out{style, false};
  std::string requested = familyOf(style);
  out.Style.FontFamily = requested;
  out.Style.FontSizePx = sizeOf(style);
  if (!match) return out;
  std::optional<std::string> families = match(ctx, fontconfigLiteral(requested));
  if (!families) return out;
  std::string_view answer = *families;
  // The answer may list several names for one font, and the first is taken. Without a comma, find
  // returns npos and the whole text is kept.
  answer = trimSpace(answer.substr(0, answer.find(',')));
  if (answer.empty()) return out;
  out.Style.FontFamily = std::string(answer);
  // Letter case is ignored: "arial" answered by "Arial" is no fallback, but "Liberation Sans" is.
  out.FontFallback = !EqualFoldASCII(answer, requested);
  return out;
}

ResolvedStyle resolveStyleWith(const Context& ctx, const model::SubtitleStyle& style,
                               const std::string& fcMatchPath) {
  if (fcMatchPath.empty()) return resolveStyleWith(ctx, style, FamilyMatcher());
  return resolveStyleWith(
      ctx, style, [&](const Context& c, const std::string& pattern) -> std::optional<std::string> {
        // "--" ends the options, so a family cannot be read as one.
        Result<platform::ProcessOutput> res = platform::RunProcessOutput(
            c, {.Path = fcMatchPath, .Args = {"-f", "%{family}", "--", pattern}});
        // A program that cannot run or exits with an error counts as no answer, so the requested
        // family stays.
        if (!res || !res->Status.Success()) return std::nullopt;
        return std::move(res->Stdout);
      });
}

#if defined(__SANITIZE_ADDRESS__)
// The fontconfig library leaks a few bytes of its configuration, once per
// process; the leak checker is told so rather than failing every program
// that resolves a font.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "leak:libfontconfig.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
// The library is thread-safe through atomics of its own, which the race
// detector cannot see in a library built without it.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "race:libfontconfig.so\n";
}
#endif

std::optional<std::string> matchFamilyInProcess(const std::string& pattern) {
  // The library loads the system configuration once per process; starting
  // fc-match for every render and preview cost about 25 ms each.
  FcConfig* config = FcConfigGetCurrent();
  if (config == nullptr) return std::nullopt;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (pat == nullptr) return std::nullopt;
  // Fontconfig expects the configured substitutions and then the defaults to be applied to the
  // pattern before matching.
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* font = FcFontMatch(config, pat, &result);
  FcPatternDestroy(pat);
  if (font == nullptr) return std::nullopt;
  std::string families;
  FcChar8* family = nullptr;
  // Names are joined with commas, the form the shared routine splits. Each is copied because the
  // string belongs to the font pattern freed below.
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
    if (i > 0) families += ',';
    families += reinterpret_cast<const char*>(family);
  }
  FcPatternDestroy(font);
  return families;
}

ResolvedStyle resolveStyle(const Context& ctx, const model::SubtitleStyle& style) {
  // The lookup runs inside this process and does not look at the context, so cancelling it does
  // not interrupt a match.
  return resolveStyleWith(ctx, style, [](const Context&, const std::string& pattern) {
    return matchFamilyInProcess(pattern);
  });
}

}  // namespace zelmar::renderer
