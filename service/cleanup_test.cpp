/*
 * Pins script cleanup down with tables of inputs and expected results, each walked by one loop
 * that names the failing row through SCOPED_TRACE. Single texts and the translation decision are
 * tested alone first, then whole scripts built by transcript(). Those runs compare identities and
 * times with the input, texts with a fixed list, and finally put the answer through the wire check
 * that a client applies.
 */
#include "service/cleanup.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/wire.h"

namespace zelmar::service {
namespace {

struct TextCase {
  std::string_view in;
  bool sentenceStart;
  bool english;
  std::string_view want;
};

// In the third row the spaces before the comma, the full stop and the question mark go, "i"
// becomes "I", and "really" gets its capital from the full stop before it.
constexpr TextCase kTextCases[] = {
    {"  hello   world  ", true, true, "Hello world"},
    {"hello\tworld\n", false, true, "hello world"},
    {"well , i think so . really ?", true, true, "Well, I think so. Really?"},
    {"i'm sure i'll go", true, true, "I'm sure I'll go"},
    {"it is icy in iowa", true, true, "It is icy in iowa"},  // only the word "i"
    {"i sono", true, false, "I sono"},                       // capitalised as a start only
    {"si i", false, false, "si i"},
    {"( aside ) and more", false, true, "(aside) and more"},
    {"3 apples. then pears", true, true, "3 apples. Then pears"},
    {"ÿes", true, true, "ÿes"},  // a letter outside ASCII is left as it is
    {"done! next", false, true, "done! Next"},
};

TEST(CleanText, TidiesSpacesCapitalsAndPunctuation) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanText(c.in, c.sentenceStart, c.english), c.want);
  }
}

struct TranslationCase {
  std::string_view language;
  std::string_view target;
  bool want;
};

// Letter case and a region after "-" or "_" don't count, so "EN-us" already is "en". The
// three-letter "eng", an empty language and "unknown" match no target and so need a translation.
// An empty target asks for none.
constexpr TranslationCase kTranslationCases[] = {
    {"en", "", false},       {"en", "en", false}, {"EN-us", "en", false},
    {"en_GB", "en", false},  {"en", "nb", true},  {"", "en", true},
    {"unknown", "en", true}, {"eng", "en", true}, {"nb", "nb", false},
};

TEST(CleanScript, TranslatesOnlyIntoAnotherLanguage) {
  for (const TranslationCase& c : kTranslationCases) {
    SCOPED_TRACE(std::string(c.language) + "->" + std::string(c.target));
    EXPECT_EQ(NeedsTranslation(c.language, c.target), c.want);
  }
}

model::Script transcript() {
  model::Script s;
  s.Language = "en";
  // The gap from c to d is 4000 - 3000 = 1000 ms, over kSentencePauseMs (800), so c gains a full
  // stop and d a capital. The other gaps are 0 or, from d to e, -500, so nothing is added there
  // and "ok!" stays in lower case.
  s.Segments = {
      {"a", 0, 1000, "the quick brown fox"},
      {"b", 1000, 2000, "jumps over  the lazy dog"},  // runs on: no pause before c
      {"c", 2000, 3000, "and i sleep"},
      {"d", 4000, 5000, "  what now  "},  // a new sentence after a pause of 1000 ms
      {"e", 4500, 5500, "ok!"},           // overlaps d, so continues its sentence
  };
  return s;
}

struct ScriptCase {
  std::string_view target;
  std::string_view wantLanguage;
  bool wantWarning;
};

// A target that can't be met turns the language into "unknown", although the texts stay in
// English.
constexpr ScriptCase kScriptCases[] = {
    {"", "en", false},
    {"en", "en", false},
    {"nb", "unknown", true},
    {"ar", "unknown", true},
};

TEST(CleanScript, KeepsEveryIdentityAndTimeAndWarnsForAnUntranslatedTarget) {
  const model::Script in = transcript();
  const std::string_view wantTexts[] = {"The quick brown fox", "jumps over the lazy dog",
                                        "and I sleep.", "What now", "ok!"};
  for (const ScriptCase& c : kScriptCases) {
    SCOPED_TRACE(c.target);
    model::Script out = CleanScript(in, c.target);
    // An assertion that stops the test, since the loop below indexes both lists by the same i.
    ASSERT_EQ(out.Segments.size(), in.Segments.size());
    for (size_t i = 0; i < in.Segments.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out.Segments[i].ID, in.Segments[i].ID);
      EXPECT_EQ(out.Segments[i].StartMs, in.Segments[i].StartMs);
      EXPECT_EQ(out.Segments[i].EndMs, in.Segments[i].EndMs);
      // Never a translation: the words stay the speaker's.
      EXPECT_EQ(out.Segments[i].Text, wantTexts[i]);
    }
    EXPECT_TRUE(out.Cleaned);
    EXPECT_EQ(out.Language, c.wantLanguage);
    if (c.wantWarning) {
      ASSERT_EQ(out.Warnings.size(), 1u);
      const model::ScriptWarning& w = out.Warnings[0];
      EXPECT_EQ(w.Code, "translation_fallback");
      EXPECT_EQ(w.Reason, kFallbackReason);
      EXPECT_EQ(w.TargetLanguage, c.target);
      EXPECT_EQ(w.StartIndex, 0);
      // One past the last of the five segments: the warning covers indexes 0 to 4.
      EXPECT_EQ(w.EndIndex, 5);
      EXPECT_EQ(w.Attempts, 1);
    } else {
      EXPECT_TRUE(out.Warnings.empty());
    }
    // What the client checks on every answer.
    Error err = wire::ValidateScript(out);
    // An Error is true when it holds a failure, so false means the script passed.
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(CleanScript, DropsWarningsOfAnEarlierStep) {
  // The input already carries a warning. With an empty target nothing needs translating, so the
  // answer must list none, and the "unknown" language must come through unchanged.
  model::Script in = transcript();
  in.Language = "unknown";
  in.Warnings.push_back({"translation_fallback", "provider_failure", "nb", 0, 1, 1});
  model::Script out = CleanScript(in, "");
  EXPECT_TRUE(out.Warnings.empty());
  EXPECT_EQ(out.Language, "unknown");
}

}  // namespace
}  // namespace zelmar::service
