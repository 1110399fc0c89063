/*
 * Checks the logger by the text it produces. Tests that go through a Logger collect lines in a
 * Capture, while the quoting table calls FormatRecord directly with the fixed time "T", so whole
 * lines can be compared.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace zelmar::logging {
namespace {

// The writer holds a pointer to this object, so a Capture must stay in place and outlive each use
// of its loggers.
struct Capture {
  std::vector<std::string> lines;
  Logger logger() {
    return Logger([this](std::string_view line) { lines.emplace_back(line); });
  }
};

TEST(Logger, LineFormatWithLocalTimeAndMilliseconds) {
  Capture c;
  c.logger().Info("store: wrote", {{"dir", "/p"}, {"revision", uint64_t{3}}});
  ASSERT_EQ(c.lines.size(), 1u);
  static const std::regex kLine(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="store: wrote" dir=/p revision=3\n)");
  // regex_match must cover the whole record, so text after the line feed would fail too.
  EXPECT_TRUE(std::regex_match(c.lines[0], kLine)) << c.lines[0];
}

TEST(Logger, ValuesQuotedOnlyWhenNeeded) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(k="")"},
      {"plain", "k=plain"},
      {"two words", R"(k="two words")"},
      {"say \"hi\"", R"(k="say \"hi\"")"},
      {"a=b", R"(k="a=b")"},
      {"tab\there", R"(k="tab\there")"},
      {"del\x7f", R"(k="del\x7f")"},  // DEL is a control character too
      {"back\\slash", R"(k=back\slash)"},
      {"Привет", "k=Привет"},
      {"no\u00a0break", R"(k="no\u00a0break")"},
      {"bad\xff", R"(k="bad\xff")"},
  };
  // Each value runs as the only attribute, so "a=b" must give: time=T level=INFO msg=m k="a=b".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string line = FormatRecord("T", Level::kInfo, "m", {}, {{"k", c.value}});
    EXPECT_EQ(line, "time=T level=INFO msg=m " + std::string(c.want) + "\n");
  }
}

TEST(Logger, LevelsAndKindsOfValues) {
  Capture c;
  Logger l = c.logger();
  // Debug is -4 and the default minimum is Info, 0, so nothing is captured and the Warn record
  // becomes lines[0].
  l.Debug("event: emitted", {{"topic", "job:progress"}});
  l.Warn("w", {{"ok", true}, {"ratio", 0.25}, {"big", 1e21}, {"n", -5}});
  l.Error("application exited with error", {{"error", zelmar::Error::New("shell: boom")}});
  // A default-constructed Error holds no failure and is printed as <nil>, unquoted because it has
  // no space, quote or equals sign.
  l.Info("nil", {{"error", zelmar::Error()}});
  ASSERT_EQ(c.lines.size(), 3u);  // the Debug record is dropped
  EXPECT_NE(c.lines[0].find(" level=WARN msg=w ok=true ratio=0.25 big=1e+21 n=-5\n"),
            std::string::npos);
  EXPECT_NE(
      c.lines[1].find(R"( level=ERROR msg="application exited with error" error="shell: boom")"),
      std::string::npos);
  EXPECT_NE(c.lines[2].find(" error=<nil>"), std::string::npos);
  EXPECT_FALSE(l.Enabled(Level::kDebug));
}

TEST(Logger, WithAddsAttributesToEveryRecord) {
  Capture c;
  // The logger from c.logger() is a temporary; the copy made by With keeps the shared writer
  // alive. Its attributes come before those of the call, hence component before x.
  Logger l = c.logger().With({{"component", "store"}});
  l.Info("a", {{"x", 1}});
  EXPECT_NE(c.lines.at(0).find("msg=a component=store x=1\n"), std::string::npos);
}

TEST(Logger, DefaultCanBeReplaced) {
  Capture c;
  SetDefault(c.logger());
  Info("through default");
  Debug("dropped");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_NE(c.lines[0].find(R"(msg="through default")"), std::string::npos);
  // The default outlives this test but c doesn't, so a writer that does nothing replaces the one
  // pointing at c.
  SetDefault(Logger([](std::string_view) {}));
}

}  // namespace
}  // namespace zelmar::logging
