/*
 * Pins down the JSON forms of the wire records and the exact error texts of the script checks. The
 * decoding tests feed literal bodies through Decode, and the form tests compare the encoder's
 * output character by character, so a renamed or reordered member fails them. The validation tests
 * run tables of scripts in which an empty expected text means the script must pass. Two small
 * builders, scriptOf and warning, supply the scripts and warnings those tables vary.
 */
#include "wire/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace zelmar::wire {
namespace {

using model::Script;
using model::ScriptWarning;
using model::SubtitleSegment;

TEST(Wire, SessionDecodesNamesWithoutRegardToCase) {
  Session s;
  // The time carries a +01:00 offset and is expected back in UTC, so 04:04:05.25 becomes
  // 03:04:05.25Z. The unknown "extra" member holds an array, which has to be skipped whole.
  Error err = Decode(
      R"({"TOKEN":"t1","UserName":"ada","EXPIRESAT":"2026-01-02T04:04:05.25+01:00","extra":[1]})",
      s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.Token, "t1");
  EXPECT_EQ(s.Username, "ada");
  EXPECT_EQ(FormatRFC3339(s.ExpiresAt), "2026-01-02T03:04:05.25Z");
}

TEST(Wire, BadTimesAndTypesAreDecodingErrors) {
  // Each body is well-formed JSON, so the failure must come from the value: a text that is no
  // time, a number where a time or a text belongs, an array in place of the record.
  const char* const kBodies[] = {
      R"({"expiresAt":"tomorrow"})",
      R"({"expiresAt":12})",
      R"({"token":7})",
      R"([])",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    Session s;
    EXPECT_TRUE(Decode(body, s));
  }
}

TEST(Wire, SessionInfoForm) {
  struct Case {
    SessionInfo info;
    const char* want;
  };
  // The empty record still writes its name, time and revision; only an empty warning is left out.
  // An unset time appears as year 1, and a half second is written as ".5" without trailing zeros.
  const Case cases[] = {
      {{}, R"({"username":"","expiresAt":"0001-01-01T00:00:00Z","revision":0})"},
      {{"ada", Time::FromUnix(1767323045, 500'000'000), 7, "careful"},
       R"({"username":"ada","expiresAt":"2026-01-02T03:04:05.5Z","revision":7,"warning":"careful"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string text = json::Encode(c.info);
    EXPECT_EQ(text, c.want);
    // Reading the text back must give an equal record, including the unset time and the omitted
    // warning.
    SessionInfo back;
    ASSERT_FALSE(Decode(text, back));
    EXPECT_EQ(back, c.info);
  }
}

TEST(Wire, LoginAndScriptRequestForms) {
  // The quote inside the password must come out escaped, or the body would end its string early.
  EXPECT_EQ(json::Encode(Login{"ada", "p\"w"}), R"({"username":"ada","password":"p\"w"})");
  ScriptRequest req;
  // This segment has no words and the script no warnings, and neither member appears in the
  // expected text, while the empty language and the false "cleaned" do.
  req.Script.Segments = {{"s1", 0, 500, "hi"}};
  req.TargetLanguage = "nb";
  EXPECT_EQ(json::Encode(req),
            R"({"script":{"segments":[{"id":"s1","startMs":0,"endMs":500,"text":"hi"}],)"
            R"("language":"","cleaned":false},"targetLanguage":"nb"})");
}

TEST(Wire, ScriptWordsReadWithoutRegardToCase) {
  Script s;
  // Case is folded at every level of nesting, not just the outermost, and the two words spell
  // their members differently. The unknown "confidence" is ignored.
  ASSERT_FALSE(Decode(R"({"Segments":[{"ID":"a","StartMs":0,"EndMs":900,"Text":"hi you",)"
                      R"("WORDS":[{"TEXT":"hi","STARTMS":0,"ENDMS":400},)"
                      R"({"text":"you","startMs":450,"endMs":900,"confidence":0.9}]}]})",
                      s));
  ASSERT_EQ(s.Segments.size(), 1u);
  EXPECT_EQ(s.Segments[0].Words, (json::List<model::TimedWord>{{"hi", 0, 400}, {"you", 450, 900}}));
  // A segment without a "words" member decodes with an empty list rather than failing.
  Script without;
  ASSERT_FALSE(Decode(R"({"segments":[{"id":"a","startMs":0,"endMs":900,"text":"hi"}]})", without));
  EXPECT_TRUE(without.Segments[0].Words.empty());
}

TEST(Wire, APIErrorMessage) {
  struct Case {
    const char* body;
    int retryAfter;
    const char* wantCode;
    const char* wantMessage;
    const char* wantRequestID;
  };
  constexpr Case kCases[] = {
      {R"({"error":{"code":"busy","message":"Try later"},"requestId":"r1"})", 30, "busy",
       "Try later (retry in 30 seconds)", "r1"},
      {R"({"Error":{"Code":"busy","Message":"Try later"},"RequestID":"r3"})", 0, "busy",
       "Try later", "r3"},
      {R"({"error":{"code":"busy"}})", -5, "busy", "Server unavailable", ""},
      {R"({"requestId":"r2"})", 0, "server_error", "Server unavailable", "r2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    // Decoding goes over a record already filled with fallbacks, and members absent from the body
    // keep them. So {"code":"busy"} alone replaces the code but leaves "Server unavailable", and a
    // body without "error" keeps both.
    APIError e{.Detail = {"server_error", "Server unavailable"}, .RequestID = "", .Status = 503};
    ASSERT_FALSE(Decode(c.body, e));
    // Set after decoding because the delay is not part of the JSON. Zero and -5 must both leave
    // the message without a suffix.
    e.RetryAfter = c.retryAfter;
    EXPECT_EQ(e.Detail.Code, c.wantCode);
    EXPECT_EQ(e.RequestID, c.wantRequestID);
    EXPECT_EQ(e.Message(), c.wantMessage);
    // Wrapped as an Error, the record must still be found by type, with its status intact and the
    // same message.
    Error err = Error::Of(e);
    ASSERT_NE(As<APIError>(err), nullptr);
    EXPECT_EQ(As<APIError>(err)->Status, 503);
    EXPECT_EQ(err.Message(), c.wantMessage);
  }
}

Script scriptOf(std::initializer_list<SubtitleSegment> segs) {
  Script s;
  s.Segments = segs;
  return s;
}

// The defaults make a warning that passes for any script with at least one segment, so a case
// needs to change only what it tests.
ScriptWarning warning(std::string target = "nb", int64_t start = 0, int64_t end = 1) {
  return {"translation_fallback", "provider_failure", std::move(target), start, end, 1};
}

TEST(Wire, ValidateScript) {
  Script tooMany;
  // Each segment is valid and in order, the last ending at 10,001 ms, far below the time limit, so
  // only the count can refuse this script. Dropping one segment gives exactly the 10,000 allowed.
  for (int i = 0; i < 10'001; ++i) tooMany.Segments.push_back({"", i, i + 1, "x"});
  Script most = tooMany;
  most.Segments.pop_back();
  // Words are fitted into their cue by whoever stores the script, so
  // words outside it, reversed or blank pass; only their count is refused.
  Script loose = scriptOf({{"a", 1000, 2000, "x y z"}});
  // The last word ends at 3,700,000 ms, past kMaxEndMs as well as its cue: that limit binds
  // segments, not words.
  loose.Segments[0].Words = {{"x", 0, 500}, {"y", 1900, 1800}, {" ", 2500, 3'700'000}};
  Script mostWords = scriptOf({{"a", 0, 1000, "x"}, {"b", 1000, 2000, "y"}});
  // The words sit on the second segment, so a check that looked only at the first would miss the
  // excess. Identical words are no obstacle; one more makes 1,001.
  mostWords.Segments[1].Words = json::List<model::TimedWord>(kMaxSegmentWords, {"y", 1000, 1001});
  Script tooManyWords = mostWords;
  tooManyWords.Segments[1].Words.push_back({"y", 1999, 2000});
  struct Case {
    const char* name;
    Script script;
    const char* want;  // empty when valid
  };
  // Limits are tried on both sides, such as an end at 3,600,000 and at 3,600,001. The order cases
  // miss by a single millisecond: a start of 99 after 100, an end of 299 after 300.
  const Case cases[] = {
      {"one segment", scriptOf({{"a", 0, 1, "x"}}), ""},
      {"overlapping, ordered", scriptOf({{"a", 0, 1000, "x"}, {"b", 500, 1500, "y"}}), ""},
      {"same start and end", scriptOf({{"a", 0, 1000, "x"}, {"b", 0, 1000, "y"}}), ""},
      {"ends at 60 minutes", scriptOf({{"a", 0, 3'600'000, "x"}}), ""},
      {"10000 segments", most, ""},
      {"no segments", Script{}, "invalid segment count"},
      {"10001 segments", tooMany, "invalid segment count"},
      {"ends past 60 minutes", scriptOf({{"a", 0, 3'600'001, "x"}}),
       "invalid script timing or text"},
      {"blank text", scriptOf({{"a", 0, 10, "x"}, {"b", 10, 20, " \t\n"}}),
       "invalid script timing or text"},
      {"no-break spaces only", scriptOf({{"a", 0, 10, "\u00a0\u3000"}}),
       "invalid script timing or text"},
      {"starts before previous start", scriptOf({{"a", 100, 200, "x"}, {"b", 99, 300, "y"}}),
       "invalid script timing or text"},
      {"ends before previous end", scriptOf({{"a", 100, 300, "x"}, {"b", 150, 299, "y"}}),
       "invalid script timing or text"},
      {"negative start", scriptOf({{"a", -1, 10, "x"}}), "invalid script timing or text"},
      {"empty range", scriptOf({{"a", 10, 10, "x"}}), "invalid script timing or text"},
      {"words outside their cue", loose, ""},
      {"1000 words in a cue", mostWords, ""},
      {"1001 words in a cue", tooManyWords, "invalid word count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidateScript(c.script);
    // Tests the first character, since comparing the pointer with "" would compare addresses
    // rather than text.
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(Wire, ValidateWarnings) {
  // Warning ranges are judged against these two segments, with the end exclusive: 0 to 2 covers
  // both and passes, 1 to 3 runs past them, and 1 to 1 is empty.
  auto two = [](std::string language, std::vector<ScriptWarning> warnings) {
    Script s = scriptOf({{"a", 0, 10, "x"}, {"b", 10, 20, "y"}});
    s.Language = std::move(language);
    s.Warnings = std::move(warnings);
    return s;
  };
  ScriptWarning zeroAttempts = warning();
  zeroAttempts.Attempts = 0;
  ScriptWarning badReason = warning();
  badReason.Reason = "tired";
  // Every copy is valid by itself, so only the count can fail.
  std::vector<ScriptWarning> tooMany(10'001, warning());
  struct Case {
    const char* name;
    Script script;
    const char* want;
  };
  // The number in the message is the zero-based place of the first bad warning, hence 2 when two
  // good ones come before it. The failing cases other than the claimed language leave the language
  // empty, so that rule cannot be what refuses them.
  const Case cases[] = {
      {"no warnings, any language", two("nb", {}), ""},
      {"warning, empty language", two("", {warning()}), ""},
      {"warning, unknown language", two("unknown", {warning("ar", 0, 2)}), ""},
      {"warning, claimed language", two("nb", {warning()}),
       "warned script must not claim a target language"},
      {"end past the segments", two("", {warning(), warning("nb", 1, 3)}),
       "invalid translation warning 1"},
      {"empty range", two("", {warning("nb", 1, 1)}), "invalid translation warning 0"},
      {"unknown target", two("", {warning("NB")}), "invalid translation warning 0"},
      {"no attempts", two("", {warning(), warning(), zeroAttempts}),
       "invalid translation warning 2"},
      {"unknown reason", two("", {badReason}), "invalid translation warning 0"},
      {"10001 warnings", two("", tooMany), "invalid warning count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidateWarnings(c.script);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    // ValidateScript ends with the same check.
    EXPECT_EQ(ValidateScript(c.script).Message(), err.Message());
  }
}

}  // namespace
}  // namespace zelmar::wire
