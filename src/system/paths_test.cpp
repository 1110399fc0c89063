/*
 * Checks the lexical path functions against tables of inputs and expected results. RelativePath
 * and AbsPath are exercised through MediaPath and MediaPathToAbs. The roots are absolute or blank,
 * so the results depend on neither the working folder nor existing files. A failed EXPECT lets the
 * remaining rows run, and the trace or message names the row that failed.
 */
#include "system/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace zelmar::system {
namespace {

// The rows with more ".." than names matter most: "a/b/../../.." uses two of them to remove "b"
// and "a" and keeps the third, while "/../a" drops its ".." at the root.
TEST(CleanPath, Lexically) {
  struct CleanCase {
    const char* in;
    const char* want;
  };
  const CleanCase kCases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"//a//", "/a"},
      {"./", "."},
  };
  for (const CleanCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathElements, BetweenTheSlashesWithoutEmptyOnes) {
  struct ElementsCase {
    std::string_view in;
    // The expected views refer to string literals, which live for the whole program, as do the
    // inputs that the returned views point into.
    std::vector<std::string_view> want;
  };
  const ElementsCase kCases[] = {
      {"", {}},
      {"/", {}},
      {"//a//b/", {"a", "b"}},
      {"a/./../b", {"a", ".", "..", "b"}},  // kept for the caller to resolve
      {"/srv/out/clip.mp4", {"srv", "out", "clip.mp4"}},
  };
  for (const ElementsCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathElements(c.in), c.want);
  }
}

TEST(LowerExtension, FromTheFileNamesLastDotOnly) {
  // The dot in "/a.b/clip" belongs to a folder and gives no extension. The leading dot of
  // ".Hidden" does count, so the whole name is the extension.
  const std::pair<const char*, const char*> kCases[] = {
      {"/a/clip.MP4", ".mp4"}, {"x.tar.GZ", ".gz"},       {"/a.b/clip", ""},
      {"noext", ""},           {"/a/.Hidden", ".hidden"},
  };
  for (auto [in, want] : kCases) EXPECT_EQ(LowerExtension(in), want) << in;
}

TEST(MediaPath, RelativeBelowTheRootElseTheCleanedPath) {
  struct MediaCase {
    const char* root;
    const char* path;
    const char* want;
  };
  // For "rel/x.mp4" the relative path cannot be related to an absolute root, so RelativePath fails
  // and the cleaned path comes back. With an empty root the path is only cleaned, and a blank path
  // gives empty text whatever the root.
  const MediaCase kCases[] = {
      {"/u/out", "/u/out/rendered/clip_000.mp4", "rendered/clip_000.mp4"},
      {"/u/out/", "/u/out/./a//b.wav", "a/b.wav"},
      {"/u/out", "/u/out", "/u/out"},          // the root itself gives "."
      {"/u/out", "/u/outer/x", "/u/outer/x"},  // not below: "../outer/x"
      {"/u/out", "/u/x", "/u/x"},
      {"/u/out", "rel/x.mp4", "rel/x.mp4"},  // relative stays
      {"", "/u/out/x", "/u/out/x"},
      {"/u/out", "", ""},
      {"/u/out", "   ", ""},
  };
  for (const MediaCase& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    EXPECT_EQ(MediaPath(c.root, c.path), c.want);
  }
}

TEST(MediaPathToAbs, RefusesEveryWayOut) {
  struct AbsCase {
    const char* root;
    const char* rel;
    std::optional<std::string> want;  // none: the escape error
  };
  // "a/.." is refused although it would clean to the root itself, since a ".." element is enough.
  // "\\etc\\passwd" holds single backslashes at run time; they become slashes, and the path is
  // then refused as absolute.
  const AbsCase kCases[] = {
      {"/u/out", "rendered/clip_000.mp4", "/u/out/rendered/clip_000.mp4"},
      {"/u/out/", "a/./b//c.wav", "/u/out/a/b/c.wav"},
      {"/u/out", "rendered\\clip.mp4", "/u/out/rendered/clip.mp4"},
      {"/u/out", "..%2fx", "/u/out/..%2fx"},  // no decoding here: a name
      {"/u/out", "..", std::nullopt},
      {"/u/out", "../etc/passwd", std::nullopt},
      {"/u/out", "a/../../x", std::nullopt},
      {"/u/out", "a/..", std::nullopt},
      {"/u/out", "..\\x", std::nullopt},
      {"/u/out", "a\\..\\..\\x", std::nullopt},
      {"/u/out", "/etc/passwd", std::nullopt},
      {"/u/out", "\\etc\\passwd", std::nullopt},
      {"/u/out", "", std::nullopt},
      {"", "a", std::nullopt},
      {"  ", "a", std::nullopt},
  };
  for (const AbsCase& c : kCases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.rel);
    Result<std::string> got = MediaPathToAbs(c.root, c.rel);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line reads the value, which a failed result
      // does not have. It ends the test, so later rows do not run.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      // The error is checked by Is and by its text, so a change of wording fails here too.
      EXPECT_TRUE(Is(got.error(), ErrMediaPathEscapes()));
      EXPECT_EQ(got.error().Message(), "system: media path escapes the media root");
    }
  }
}

}  // namespace
}  // namespace zelmar::system
