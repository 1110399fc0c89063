/*
 * Checks that errors keep their causes, identities and payloads through wrapping and joining, and
 * that formatting, quoting and trimming give fixed texts. The chain tests build nested errors and
 * search them from the outermost one, so they depend on Errorf attaching its %w operands. The
 * table tests cover formatting and the two text helpers row by row.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/text.h"

namespace zelmar {
namespace {

TEST(Errorf, CauseStaysAttachedThroughWrappings) {
  const Error cause = Error::New("disk on fire");
  Error err = Errorf("store: reading %s: %w", "/p/project.json", cause);
  // The new error takes its own reference to the old one before err is overwritten, so the chain
  // grows by one link per line.
  err = Errorf("store: loading: %w", err);
  err = Errorf("service: %w", err);
  EXPECT_EQ(err.Message(), "service: store: loading: store: reading /p/project.json: disk on fire");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_FALSE(Is(err, Error::New("disk on fire")));  // identity, not text
}

TEST(Errorf, VerbsFormatLikeGo) {
  struct Case {
    // A copy, because Message() returns a reference into a temporary error that is gone once the
    // table is built.
    std::string got;
    std::string_view want;
  };
  const Error e = Error::New("boom");
  // The rows hold the edges: 1000 is wider than %03d and passes unpadded, 123456 prints in full
  // while 1e6 takes an exponent, and a missing argument or a successful %w leaves a marker in the
  // text.
  const Case cases[] = {
      {Errorf("%s|%d|%v", "a b", int64_t{-42}, 7u).Message(), "a b|-42|7"},
      {Errorf("%q", "say \"hi\"\n\t\x01\xff").Message(), R"("say \"hi\"\n\t\x01\xff")"},
      {Errorf("%q", "Привет \u2028").Message(), "\"Привет \\u2028\""},
      {Errorf("%v %v %v", 0.1, 1e21, 1e6).Message(), "0.1 1e+21 1e+06"},
      {Errorf("%v %v", 123456.0, 1.5e-5).Message(), "123456 1.5e-05"},
      {Errorf("%v %v", true, e).Message(), "true boom"},
      {Errorf("clip_%03d clip_%03d", 42, 1000).Message(), "clip_042 clip_1000"},
      {Errorf("%d:%02d:%02d.%02d", 0, 1, 2, 3).Message(), "0:01:02.03"},
      {Errorf("%.2f|%f", 3.14159, 2.5).Message(), "3.14|2.500000"},
      {Errorf("%x %x", 255, "\x01\xab").Message(), "ff 01ab"},
      {Errorf("100%%").Message(), "100%"},
      {Errorf("%s").Message(), "%!s(MISSING)"},
      {Errorf("%w", Error()).Message(), "%!w(<nil>)"},
      {Errorf("%-4s|%4s", "ab", "ab").Message(), "ab  |  ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Errorf, SeveralWrappedCausesAreAllFound) {
  const Error a = Error::New("a");
  const Error b = Error::New("b");
  Error err = Errorf("%w: ffmpeg: %w", a, b);
  EXPECT_EQ(err.Message(), "a: ffmpeg: b");
  EXPECT_TRUE(Is(err, a));
  EXPECT_TRUE(Is(err, b));
}

TEST(Join, OneMessagePerLineAndEveryPartFound) {
  const Error a = Error::New("first");
  const Error b = Error::New("second");
  // The success in the middle leaves neither a blank line nor a cause, and b is found one level
  // further down, inside its wrapper.
  Error joined = Join({a, Error(), Errorf("wrapped: %w", b)});
  EXPECT_EQ(joined.Message(), "first\nwrapped: second");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_TRUE(Join({Error(), Error()}).Ok());
  EXPECT_TRUE(Join({}).Ok());
}

// Needs Message() because Error::Of takes the error's text from it.
struct RunFailure {
  int code = 0;
  std::string Message() const { return "run failed (exit " + std::to_string(code) + ")"; }
};

TEST(As, FindsTypedPayloadThroughWrappings) {
  const Error inner = Error::Of(RunFailure{2});
  Error err = Errorf("ffmpeg: %w", inner);
  const RunFailure* found = As<RunFailure>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 2);
  EXPECT_EQ(err.Message(), "ffmpeg: run failed (exit 2)");
  EXPECT_EQ(As<RunFailure>(Error::New("plain")), nullptr);
  EXPECT_EQ(As<RunFailure>(Error()), nullptr);

  const Error cause = Error::New("root");
  Error typed = Error::Of(RunFailure{1}, cause);
  EXPECT_TRUE(Is(typed, cause));
}

TEST(FromErrno, MatchesFileSystemFamilies) {
  Error missing = Error::FromErrno("open", "/nope", ENOENT);
  // The C library's text has its first letter lowered, and the operation and path go in front.
  EXPECT_EQ(missing.Message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(Errorf("store: reading %s: %w", "/nope", missing), ErrNotExist()));
  EXPECT_FALSE(Is(missing, ErrPermission()));
  EXPECT_TRUE(Is(Error::FromErrno("open", "/x", EACCES), ErrPermission()));
  EXPECT_EQ(ErrnoOf(Errorf("x: %w", missing)), ENOENT);
}

TEST(Success, IsEmptyAndMatchesOnlySuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ok, ErrNotExist()));
  // Success is not a wildcard on either side.
  EXPECT_FALSE(Is(ErrNotExist(), Error()));
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\v\x7f", R"("\a\b\f\v\x7f")"},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xe2\x82", R"("\xe2\x82")"},            // truncated sequence
      {"日本", "\"日本\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"  hi \t\n", "hi"},      {"\u00a0\u3000mid space\u2009", "mid space"},
      {"\u00a0\u2028", ""},     {"", ""},
      {"\u200b x", "\u200b x"},  // zero-width space is a format character, not a space
      {"x\xff ", "x\xff"},       // an invalid byte stops trimming, but the space after it goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace zelmar
