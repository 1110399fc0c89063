/*
 * Checks the subtitle document as text: most cases build a style and a clip with the small
 * helpers, call buildAss or one of its parts, and compare against literal strings, so a changed
 * byte in the output shows up here. Font resolution is first driven through a shell script that
 * plays fc-match and records its arguments, which makes the answers independent of the machine.
 * The last two tests ask the real font configuration and so depend on the installed fonts. Files
 * go into a TempDir of the test's own.
 */
#include "renderer/ass_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ffmpeg/testing/test_media.h"
#include "platform/folders.h"

namespace zelmar::renderer {
namespace {

using ffmpeg::testing::TempDir;

// The two colours are fixed and have unequal bytes, so a mix-up of red and blue, or of text and
// outline, changes the expected string: #ff8800 must come out as &H000088FF and #102030 as
// &H00302010.
model::SubtitleStyle Style(std::string family, int64_t size, double x, double y) {
  model::SubtitleStyle s;
  s.FontFamily = std::move(family);
  s.FontSizePx = size;
  s.ColorHex = "#ff8800";
  s.OutlineHex = "#102030";
  s.XPct = x;
  s.YPct = y;
  return s;
}

model::SubtitleSegment SegmentOf(int64_t start, int64_t end, std::string text) {
  model::SubtitleSegment s;
  s.StartMs = start;
  s.EndMs = end;
  s.Text = std::move(text);
  return s;
}

// Clip and segment times share one timeline, that of the source video; the shift to clip-relative
// times is left to buildAss.
model::Clip ClipOf(int64_t start, int64_t end, std::vector<model::SubtitleSegment> segments) {
  model::Clip c;
  c.StartMs = start;
  c.EndMs = end;
  c.Segments = std::move(segments);
  return c;
}

TEST(AssDocument, WholeDocumentByteForByte) {
  // The first cue starts 500 ms before the clip and is cut to 0, ending at 12000 - 10000 = 2.00 s.
  // The second ends exactly at the clip start and is dropped. The third begins at 2.50 s and is
  // cut at the clip end, 4.00 s. The position is 50% of 720 and 80% of 1280, so (360,1024).
  model::Clip clip = ClipOf(10000, 14000,
                            {SegmentOf(9500, 12000, "Hi {there}\r\nyou"),
                             SegmentOf(8000, 10000, "gone"), SegmentOf(12500, 20000, "last")});
  std::string doc = buildAss(Style("DejaVu Sans", 64, 50, 80), 720, 1280, clip);
  EXPECT_EQ(doc,
            "[Script Info]\n"
            "ScriptType: v4.00+\n"
            "WrapStyle: 0\n"
            "ScaledBorderAndShadow: yes\n"
            "PlayResX: 720\n"
            "PlayResY: 1280\n"
            "\n"
            "[V4+ Styles]\n"
            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
            "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
            "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
            "Style: Default,DejaVu Sans,64,&H000088FF,&H000088FF,&H00302010,&H00000000,0,0,0,0,"
            "100,100,0,0,1,2,0,5,0,0,0,1\n"
            "\n"
            "[Events]\n"
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
            "Dialogue: 0,0:00:00.00,0:00:02.00,Default,,0,0,0,,{\\an5\\pos(360,1024)}"
            "Hi \\{there\\}\\Nyou\n"
            "Dialogue: 0,0:00:02.50,0:00:04.00,Default,,0,0,0,,{\\an5\\pos(360,1024)}last\n");
}

TEST(AssDocument, DefaultsForBlankFamilySizeAndCanvas) {
  // Width 0 and height -5 are replaced by their own defaults, and a family of spaces counts as
  // blank. The clip has no segments, so the document still has its headers but no Dialogue line.
  std::string doc = buildAss(Style("   ", 0, 0, 0), 0, -5, ClipOf(0, 1000, {}));
  EXPECT_NE(doc.find("PlayResX: 720\nPlayResY: 1280\n"), std::string::npos);
  EXPECT_NE(doc.find("\nStyle: Default,Arial,48,"), std::string::npos);
  // A family that is not blank is written untrimmed.
  doc = buildAss(Style(" Serif ", 10, 0, 0), 100, 100, ClipOf(0, 1000, {}));
  EXPECT_NE(doc.find("\nStyle: Default, Serif ,10,"), std::string::npos);
  EXPECT_EQ(doc.find("Dialogue"), std::string::npos);
}

TEST(AssDocument, BadColoursFallBackPerField) {
  // Each field has its own fallback: bad text colour turns white, in both the primary and
  // secondary column, while a bad outline turns black.
  model::SubtitleStyle style = Style("A", 10, 0, 0);
  style.ColorHex = "#ff880";  // five digits
  style.OutlineHex = "nope";
  std::string doc = buildAss(style, 720, 1280, ClipOf(0, 1000, {}));
  EXPECT_NE(doc.find("\nStyle: Default,A,10,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,"),
            std::string::npos)
      << doc;
}

TEST(AssDocument, CueTimesAreRelativeToTheClip) {
  struct Case {
    model::SubtitleSegment seg;
    std::string_view want;  // the times of the cue, or empty for none
  };
  const Case cases[] = {
      {SegmentOf(9500, 12000, "a"), "0:00:00.00,0:00:01.00"},   // clipped at both ends
      {SegmentOf(10250, 10999, "a"), "0:00:00.25,0:00:00.99"},  // hundredths truncated
      {SegmentOf(9000, 10000, "a"), ""},                        // ends at the clip start
      {SegmentOf(11000, 12000, "a"), ""},                       // starts at the clip end
      {SegmentOf(10500, 10500, "a"), ""},                       // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seg.StartMs) + "-" + std::to_string(c.seg.EndMs));
    std::string doc = buildAss(Style("A", 10, 0, 0), 720, 1280, ClipOf(10000, 11000, {c.seg}));
    size_t at = doc.find("Dialogue: 0,");
    if (c.want.empty()) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      // ASSERT leaves the test at once, so the offset below is not computed from npos. The 12
      // skipped characters are the length of "Dialogue: 0,".
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(doc.substr(at + 12, c.want.size()), c.want);
    }
  }
}

TEST(AssDocument, Placement) {
  struct Case {
    double x, y;
    int w, h;
    std::string_view want;
  };
  // A position of exactly 0,0 is placed at the centre, yet a single 0 is kept, as 0,100 shows.
  // Percentages outside 0 to 100 are clamped: 120 gives the right edge and -5 the top. Pixels are
  // rounded to the nearest: 0.0390625% of 720 is 0.28, so 0.
  const Case cases[] = {
      {50, 80, 720, 1280, "{\\an5\\pos(360,1024)}"},
      {0, 0, 720, 1280, "{\\an5\\pos(360,640)}"},
      {120, -5, 720, 1280, "{\\an5\\pos(720,0)}"},
      {0, 100, 720, 1280, "{\\an5\\pos(0,1280)}"},
      {12.5, 0.0390625, 1280, 720, "{\\an5\\pos(160,0)}"},
      {33.4, 50, 1280, 720, "{\\an5\\pos(428,360)}"},  // 427.52 rounds up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(assPlacement(Style("A", 1, c.x, c.y), c.w, c.h), c.want);
  }
}

TEST(AssDocument, Colours) {
  // Surrounding spaces and one leading # are accepted, and letter case does not matter. A second
  // #, a wrong digit count or a non-hex letter sends the value to the fallback.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"#ff8800", "#FFFFFF", "&H000088FF"},    {"ff8800", "#FFFFFF", "&H000088FF"},
      {"  #A1b2C3 ", "#FFFFFF", "&H00C3B2A1"}, {"#ff880", "#FFFFFF", "&H00FFFFFF"},
      {"nope", "#000000", "&H00000000"},       {"#gg0000", "#000000", "&H00000000"},
      {"##ff8800", "#000000", "&H00000000"},   {"", "bad", "&H00FFFFFF"},
  };
  for (auto [hex, fallback, want] : cases) {
    EXPECT_EQ(assColor(hex, fallback), want) << hex;
  }
}

TEST(AssDocument, TimesAndEscaping) {
  // 3723456 ms is 1 h, 2 min and 3.456 s; the last digit is cut, not rounded, giving .45. The hour
  // is not padded and grows to two digits at ten hours.
  const std::pair<int64_t, std::string_view> times[] = {{3723456, "1:02:03.45"},
                                                        {-20, "0:00:00.00"},
                                                        {36000000, "10:00:00.00"},
                                                        {1999, "0:00:01.99"},
                                                        {59999, "0:00:59.99"}};
  for (auto [ms, want] : times) EXPECT_EQ(assTime(ms), want) << ms;
  // A CR LF pair makes one break, while a lone CR or LF makes one each. Backslashes already in the
  // text pass through unchanged; escaping the braces is what keeps {\b1} from acting as a tag.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"Hi {there}\r\nyou", "Hi \\{there\\}\\Nyou"},
      {"a\rb\nc\r\n\r\nd", "a\\Nb\\Nc\\N\\Nd"},
      {"back\\slash {\\b1}", "back\\slash \\{\\b1\\}"},
  };
  for (auto [text, want] : texts) EXPECT_EQ(escapeAssText(text), want) << text;
}

TEST(AssDocument, WriteReplacesTheFileAndReportsFailures) {
  TempDir dir;
  std::string path = dir / "clip_000.ass";
  // The old content is longer than some of the new text would need to hide it, so leftovers from a
  // file that was not truncated would show in the comparison.
  std::ofstream(path) << "an older and much longer document that must not survive at all";
  model::Clip clip = ClipOf(0, 1000, {SegmentOf(0, 500, "x")});
  model::SubtitleStyle style = Style("A", 10, 0, 0);
  ASSERT_FALSE(writeAss(path, style, 720, 1280, clip));
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  EXPECT_EQ(got.str(), buildAss(style, 720, 1280, clip));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Write bits for group and others are masked out of both sides, so the check covers the
  // remaining permission bits.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // The parent folder does not exist. The wrapped error must still be recognised as ErrNotExist,
  // not just carry the right prefix.
  std::string blocked = dir / "missing/x.ass";
  Error err = writeAss(blocked, style, 720, 1280, clip);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("renderer: writing ass " + blocked + ": "))
      << err.Message();
  EXPECT_TRUE(Is(err, ErrNotExist()));
}

// Writes a stand-in fc-match that prints `answer` and records its arguments.
std::string FakeFcMatch(const TempDir& dir, std::string_view answer, int exitCode = 0) {
  std::string path = dir / "fc-match";
  // The temporary stream is closed at the end of this statement, which has to happen before the
  // script is run. The answer sits between single quotes in the shell text, so it must not contain
  // one itself.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                             (dir / "args") + "\nprintf '%s' '" + std::string(answer) + "'\nexit " +
                             std::to_string(exitCode) + "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ResolveStyle, FamilyFromTheFontConfiguration) {
  struct Case {
    std::string requested;
    std::string answer;
    int exitCode;
    std::string wantFamily;
    bool wantFallback;
  };
  // The first name before the comma is taken. A difference in letter case adopts the configured
  // spelling without counting as a fallback. A blank first part is no answer, even with another
  // name behind it, and a non-zero exit discards what was printed.
  const Case cases[] = {
      {"Helvetica Neue", "DejaVu Sans,DejaVu Sans Book", 0, "DejaVu Sans", true},
      {"dejavu sans", "DejaVu Sans", 0, "DejaVu Sans", false},        // letter case only
      {"", "Liberation Sans", 0, "Liberation Sans", true},            // Arial asked
      {"Helvetica Neue", "  ,x", 0, "Helvetica Neue", false},         // empty first part
      {"Helvetica Neue", "DejaVu Sans", 1, "Helvetica Neue", false},  // failing tool
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested + " -> " + c.answer);
    TempDir dir;
    model::SubtitleStyle in = Style(c.requested, 0, 30, 70);
    ResolvedStyle got =
        resolveStyleWith(Context::Background(), in, FakeFcMatch(dir, c.answer, c.exitCode));
    EXPECT_EQ(got.Style.FontFamily, c.wantFamily);
    EXPECT_EQ(got.FontFallback, c.wantFallback);
    EXPECT_EQ(got.Style.FontSizePx, 48);
    EXPECT_EQ(got.Style.ColorHex, in.ColorHex);
    EXPECT_EQ(got.Style.XPct, 30);
    EXPECT_EQ(got.Style.YPct, 70);
  }
}

TEST(ResolveStyle, FamilyIsPassedAsALiteralPatternAfterDoubleDash) {
  TempDir dir;
  std::string tool = FakeFcMatch(dir, "X");
  (void)resolveStyleWith(Context::Background(), Style("-v Sans-12:bold,Mono", 20, 0, 0), tool);
  std::stringstream args;
  args << std::ifstream(dir / "args").rdbuf();
  // Hyphen, colon and comma have a meaning in fontconfig patterns, so each gets a backslash to
  // stay part of the name. The -- keeps a pattern from being read as an option.
  EXPECT_EQ(args.str(), "-f\n%{family}\n--\n\\-v Sans\\-12\\:bold\\,Mono\n");
}

TEST(ResolveStyle, WithoutTheToolTheRequestStands) {
  // A string literal is not callable, so this picks the overload taking a tool path rather than
  // the FamilyMatcher one.
  ResolvedStyle got = resolveStyleWith(Context::Background(), Style(" ", -3, 0, 0), "");
  EXPECT_EQ(got.Style.FontFamily, "Arial");
  EXPECT_EQ(got.Style.FontSizePx, 48);
  EXPECT_FALSE(got.FontFallback);
}

TEST(ResolveStyle, InProcessAnswersAsTheToolDoes) {
  Result<std::string> tool = platform::LookPath("fc-match");
  if (!tool) GTEST_SKIP() << "fc-match is not on PATH";
  // The names cover a present family, a different letter case, common names that may be
  // substituted, an unknown one, one full of pattern characters and an empty one.
  for (const char* family : {"DejaVu Sans", "dejavu sans", "Arial", "Helvetica", "Inter",
                             "No Such Font Family Zz", "-v Sans-12:bold,Mono", ""}) {
    SCOPED_TRACE(family);
    model::SubtitleStyle in = Style(family, 30, 0, 0);
    ResolvedStyle viaTool = resolveStyleWith(Context::Background(), in, *tool);
    ResolvedStyle inProcess = resolveStyle(Context::Background(), in);
    EXPECT_EQ(inProcess.Style, viaTool.Style);
    EXPECT_EQ(inProcess.FontFallback, viaTool.FontFallback);
  }
}

TEST(ResolveStyle, RealFontConfiguration) {
  // fonts-dejavu is installed where these tests run; fc-match knows it.
  ResolvedStyle got = resolveStyle(Context::Background(), Style("DejaVu Sans", 30, 0, 0));
  EXPECT_EQ(got.Style.FontFamily, "DejaVu Sans");
  EXPECT_FALSE(got.FontFallback);
  got = resolveStyle(Context::Background(), Style("No Such Font Family Zz", 30, 0, 0));
  // Which family replaces the unknown one depends on the machine, so the test asks just for a
  // different name.
  EXPECT_NE(got.Style.FontFamily, "No Such Font Family Zz");
  EXPECT_TRUE(got.FontFallback);
}

}  // namespace
}  // namespace zelmar::renderer
