/*
 * Tidies transcribed text by fixed rules, without translating it. CleanScript walks the segments
 * in order and passes each through CleanText, which collapses white space before it sets capitals.
 * Whether a segment begins a sentence depends on how the cleaned one before it ended, so the order
 * matters. NeedsTranslation decides which language the result names and whether it carries a
 * warning.
 */
#include "service/cleanup.h"

#include <cctype>

namespace zelmar::service {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool closesSentence(char c) {
  return c == '.' || c == '!' || c == '?';
}
// Punctuation that hugs the word before it.
bool hugsLeft(char c) {
  return c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == ')' ||
         c == ']';
}
bool hugsRight(char c) {
  return c == '(' || c == '[';
}
// Every byte from 0x80 up counts, so UTF-8 letters outside ASCII are treated as parts of words
// without being decoded.
bool wordChar(char c) {
  return isAsciiLetter(c) || c == '\'' || static_cast<unsigned char>(c) >= 0x80 ||
         (c >= '0' && c <= '9');
}

std::string collapseSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  for (char c : text) {
    if (isSpace(c)) {
      // Leading white space is dropped because nothing is written yet; trailing white space stays
      // pending and is never written.
      pendingSpace = !out.empty();
      continue;
    }
    // "hello  , ( you )" becomes "hello, (you)".
    if (pendingSpace && !hugsLeft(c) && !hugsRight(out.back())) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

// "i", "i'm", "i'll", ... as words of their own.
void capitalizeFirstPerson(std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 'i') continue;
    bool startsWord = i == 0 || !wordChar(s[i - 1]);
    bool endsWord = i + 1 == s.size() || s[i + 1] == '\'' || !wordChar(s[i + 1]);
    if (startsWord && endsWord) s[i] = 'I';
  }
}

// Ends with a sentence mark, maybe followed by closing quotes or brackets.
bool endsSentence(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '"' || s.back() == '\'' || s.back() == ')' || s.back() == ']')) {
    s.remove_suffix(1);
  }
  return !s.empty() && closesSentence(s.back());
}

}  // namespace

std::string CleanText(std::string_view text, bool sentenceStart, bool english) {
  std::string s = collapseSpaces(text);
  if (english) capitalizeFirstPerson(s);
  bool capitalize = sentenceStart;
  for (char& c : s) {
    if (capitalize && isAsciiLetter(c)) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      capitalize = false;
    } else if (capitalize && wordChar(c)) {
      // This also keeps decimals intact: in "3.5 apples" the point asks for a capital, but the 5
      // cancels it.
      capitalize = false;  // a number or a letter of another script begins the sentence
    } else if (closesSentence(c)) {
      capitalize = true;
    }
  }
  return s;
}

// Compares only the primary part of `language`, ignoring case: "en-US" needs no translation to
// "en". `target` is compared as given, so it must be a lower-case primary tag. An empty language
// needs translation to any target.
bool NeedsTranslation(std::string_view language, std::string_view target) {
  if (target.empty()) return false;
  std::string_view primary = language.substr(0, language.find_first_of("-_"));
  if (primary.size() != target.size()) return true;
  for (size_t i = 0; i < primary.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(primary[i])) != target[i]) return true;
  }
  return false;
}

model::Script CleanScript(const model::Script& in, std::string_view target) {
  std::string_view lang = in.Language;
  // Accepts "en", "EN" and "en-GB", but not longer codes that merely begin with "en".
  bool english = lang.size() >= 2 && std::tolower(static_cast<unsigned char>(lang[0])) == 'e' &&
                 std::tolower(static_cast<unsigned char>(lang[1])) == 'n' &&
                 (lang.size() == 2 || lang[2] == '-' || lang[2] == '_');
  bool translate = NeedsTranslation(in.Language, target);

  model::Script out;
  out.Segments = model::List<model::SubtitleSegment>::Empty();
  out.Segments.reserve(in.Segments.size());
  bool sentenceStart = true;
  for (size_t i = 0; i < in.Segments.size(); ++i) {
    const model::SubtitleSegment& seg = in.Segments[i];
    std::string text = CleanText(seg.Text, sentenceStart, english);
    bool last = i + 1 == in.Segments.size();
    // Testing `last` first keeps the look at the next segment within the list.
    bool pauseAfter = !last && in.Segments[i + 1].StartMs - seg.EndMs >= kSentencePauseMs;
    // Only a text ending in a word gets the full stop: "hello" becomes "hello.", while "hello," is
    // left alone.
    if ((last || pauseAfter) && !text.empty() && wordChar(text.back())) text += '.';
    // Taken after the full stop is added, so a long pause also gives the next segment a capital.
    sentenceStart = endsSentence(text);
    out.Segments.push_back({seg.ID, seg.StartMs, seg.EndMs, std::move(text)});
  }
  out.Cleaned = true;
  if (target.empty()) {
    out.Language = in.Language;
  } else if (!translate) {
    // The target's plain tag replaces a regional one, such as "en-US" by "en".
    out.Language = std::string(target);
  } else {
    // A warned script names no language: the texts are not in the target's.
    out.Language = "unknown";
    out.Warnings.push_back({.Code = "translation_fallback",
                            .Reason = std::string(kFallbackReason),
                            .TargetLanguage = std::string(target),
                            .StartIndex = 0,
                            .EndIndex = static_cast<int64_t>(out.Segments.size()),
                            .Attempts = 1});
  }
  return out;
}

}  // namespace zelmar::service
