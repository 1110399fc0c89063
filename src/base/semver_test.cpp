/*
 * Checks version parsing, printing and ranking against tables of literal versions. Accepted texts
 * are compared part by part and then printed back, refused texts must yield an error carrying the
 * module's prefix, and ranking is tested on a list written in ascending order. mustParse supplies
 * the versions for the tests that expect valid text.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelmar {
namespace {

// Parses text that the test expects to be valid. A failure is recorded without stopping the test,
// and an all-zero version stands in so that the caller can go on. The streamed message is
// evaluated on failure alone, so error() is not called on a good result.
SemVer mustParse(std::string_view text) {
  Result<SemVer> v = ParseSemVer(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  return v.value_or(SemVer{});
}

TEST(SemVer, ParsesEveryPart) {
  struct Case {
    std::string_view text;
    SemVer want;
  };
  const Case kCases[] = {
      {"1.3.0", {1, 3, 0, {}, {}}},
      {"0.0.0", {0, 0, 0, {}, {}}},
      {"10.20.30", {10, 20, 30, {}, {}}},
      {"18446744073709551615.0.1", {18446744073709551615u, 0, 1, {}, {}}},
      {"1.0.0-alpha.1", {1, 0, 0, {"alpha", "1"}, {}}},
      {"1.0.0-0.3.7", {1, 0, 0, {"0", "3", "7"}, {}}},
      {"1.0.0-x-y-z.--", {1, 0, 0, {"x-y-z", "--"}, {}}},
      {"1.0.0-0a.00a", {1, 0, 0, {"0a", "00a"}, {}}},  // alphanumeric: zeros allowed
      {"1.0.0+001", {1, 0, 0, {}, {"001"}}},           // build: zeros allowed
      {"1.0.0+exp.sha.5114f85", {1, 0, 0, {}, {"exp", "sha", "5114f85"}}},
      {"1.0.0-rc.1+build-7.a", {1, 0, 0, {"rc", "1"}, {"build-7", "a"}}},
      {"1.0.0-a+b-c", {1, 0, 0, {"a"}, {"b-c"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    SemVer got = mustParse(c.text);
    // The defaulted equality includes Build, which CompareSemVer would ignore, so a lost build
    // identifier shows up here.
    EXPECT_EQ(got, c.want);
    // Printing must restore the input exactly, which holds because the grammar allows one spelling
    // per version.
    EXPECT_EQ(got.String(), c.text);
  }
}

TEST(SemVer, RejectsAnythingOutsideTheGrammar) {
  constexpr std::string_view kRejected[] = {
      "",
      "v1.3.0",  // no leading v
      "V1.3.0",
      "=1.3.0",
      " 1.3.0",
      "1.3.0 ",
      "1.3",  // partial
      "1",
      "1.3.0.4",
      "1..0",
      ".1.3",
      "01.3.0",  // leading zeros
      "1.03.0",
      "1.3.00",
      "-1.3.0",
      "+1.3.0",
      "1.3.0-",  // empty pre-release
      "1.3.0+",  // empty build
      "1.3.0-+b",
      "1.3.0-a..b",  // empty identifier
      "1.3.0-a.",
      "1.3.0+a..b",
      "1.3.0-01",  // numeric pre-release with a leading zero
      "1.3.0-a.00",
      "1.3.0-a_b",  // characters outside [0-9A-Za-z-]
      "1.3.0-\xc3\xa9",
      "1.3.0+b+c",
      "1.3.0+b_c",
      "1.x.0",
      "1.3.0x",
      "18446744073709551616.0.0",  // does not fit in 64 bits
      "0.0.99999999999999999999",
  };
  for (std::string_view text : kRejected) {
    SCOPED_TRACE(text);
    Result<SemVer> got = ParseSemVer(text);
    // This has to be an ASSERT: the next line calls error(), which needs a failed result.
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_TRUE(got.error().Message().starts_with("semver: ")) << got.error().Message();
  }
}

TEST(SemVer, PrecedenceFollowsTheChain) {
  // Each ranks above the one before it.
  constexpr std::string_view kChain[] = {
      "0.9.9",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",                      // numerically, not lexically
      "1.0.0-9999999999999999999999",  // beyond 64 bits still by value
      "1.0.0-99999999999999999999999",
      "1.0.0-Beta",  // ASCII: upper case first; numeric below alphanumeric
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1-alpha",
      "1.0.1",
      "1.2.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
  };
  std::vector<SemVer> versions;
  for (std::string_view text : kChain) versions.push_back(mustParse(text));
  // Compares each of the 21 versions with all of them, itself included. That covers both argument
  // orders and distant pairs, not just neighbours, so a ranking that is inconsistent between far
  // entries fails too.
  for (size_t i = 0; i < versions.size(); ++i) {
    for (size_t j = 0; j < versions.size(); ++j) {
      SCOPED_TRACE(std::string(kChain[i]) + " vs " + std::string(kChain[j]));
      // The position in kChain is the expected rank, so a new entry must be inserted at its proper
      // place.
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(CompareSemVer(versions[i], versions[j]), want);
    }
  }
}

TEST(SemVer, BuildIsIgnoredByPrecedence) {
  struct Case {
    std::string_view a;
    std::string_view b;
  };
  constexpr Case kCases[] = {
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0", "1.0.0+zzz"},
      {"1.0.0-rc.1+1", "1.0.0-rc.1+2.3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    // Both orders are checked, since a comparison that wrongly looked at the build could still
    // return 0 one way round.
    EXPECT_EQ(CompareSemVer(mustParse(c.a), mustParse(c.b)), 0);
    EXPECT_EQ(CompareSemVer(mustParse(c.b), mustParse(c.a)), 0);
  }
}

}  // namespace
}  // namespace zelmar
