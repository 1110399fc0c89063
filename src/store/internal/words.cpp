#include "store/internal/words.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace zelmar::store::internal {
namespace {

using model::SubtitleSegment;
using model::TimedWord;

bool inRange(char32_t r, char32_t lo, char32_t hi) {
  return lo <= r && r <= hi;
}

// Punctuation and symbols of the scripts a cleanup writes: ASCII, the
// Latin-1 signs, the general, supplemental, CJK and full-width punctuation,
// currency signs and the Arabic and Devanagari stops.
bool isPunctuation(char32_t r) {
  if (r < 0x80) {
    return !(inRange(r, 'a', 'z') || inRange(r, 'A', 'Z') || inRange(r, '0', '9'));
  }
  return inRange(r, 0x80, 0xBF) || r == 0xD7 || r == 0xF7 || inRange(r, 0x2000, 0x206F) ||
         inRange(r, 0x20A0, 0x20CF) || inRange(r, 0x2E00, 0x2E7F) || inRange(r, 0x3000, 0x303F) ||
         inRange(r, 0xFE10, 0xFE1F) || inRange(r, 0xFE30, 0xFE6F) || inRange(r, 0xFF01, 0xFF0F) ||
         inRange(r, 0xFF1A, 0xFF20) || inRange(r, 0xFF3B, 0xFF40) || inRange(r, 0xFF5B, 0xFF65) ||
         r == 0x060C || r == 0x061B || r == 0x061F || r == 0x06D4 || r == 0x0964 || r == 0x0965;
}

// Lower case of the Latin (ASCII, Latin-1, Latin Extended-A), Greek and
// Cyrillic capitals; other letters as they are.
char32_t toLower(char32_t r) {
  if (inRange(r, 'A', 'Z')) return r + 0x20;
  if (inRange(r, 0xC0, 0xDE) && r != 0xD7) return r + 0x20;
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  // Latin Extended-A pairs its capitals with the next code point, from
  // U+0139 to U+0148 and from U+0179 on starting on an odd one.
  const bool oddPairs = inRange(r, 0x139, 0x148) || inRange(r, 0x179, 0x17E);
  if (inRange(r, 0x100, 0x17E) && r != 0x138 && r != 0x149 && (r % 2 == 1) == oddPairs) {
    return r + 1;
  }
  if (inRange(r, 0x391, 0x3A9) && r != 0x3A2) return r + 0x20;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  if (inRange(r, 0x410, 0x42F)) return r + 0x20;
  if (inRange(r, 0x400, 0x40F)) return r + 0x50;
  if (inRange(r, 0x460, 0x481) || inRange(r, 0x48A, 0x4BF)) return r % 2 == 0 ? r + 1 : r;
  return r;
}

// The letters and digits of `text`, lower-cased, appended to `out`.
void appendLetters(std::string& out, std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    text.remove_prefix(d.width);
    if (!d.valid || IsSpace(d.rune) || isPunctuation(d.rune)) continue;
    AppendRune(out, toLower(d.rune));
  }
}

}  // namespace

bool SpellsWords(std::string_view text, std::span<const TimedWord> words) {
  std::string spoken;
  for (const TimedWord& w : words) appendLetters(spoken, w.Text);
  std::string written;
  appendLetters(written, text);
  return spoken == written;
}

void CarryCleanupWords(const model::Script& transcription, model::Script& cleaned,
                       bool translated) {
  for (size_t i = 0; i < cleaned.Segments.size(); ++i) {
    SubtitleSegment& cue = cleaned.Segments[i];
    const SubtitleSegment* heard =
        i < transcription.Segments.size() ? &transcription.Segments[i] : nullptr;
    const bool same = !translated && heard && heard->ID == cue.ID &&
                      heard->StartMs == cue.StartMs && heard->EndMs == cue.EndMs &&
                      !heard->Words.empty() && SpellsWords(cue.Text, heard->Words);
    cue.Words = same ? heard->Words : json::List<TimedWord>();
  }
}

void TakeStoredWords(json::List<SubtitleSegment>& cues,
                     std::initializer_list<std::span<const SubtitleSegment>> stored) {
  std::unordered_map<std::string_view, std::vector<const SubtitleSegment*>> worded;
  for (std::span<const SubtitleSegment> list : stored) {
    for (const SubtitleSegment& s : list) {
      if (!s.Words.empty() && !s.ID.empty()) worded[s.ID].push_back(&s);
    }
  }
  for (SubtitleSegment& cue : cues) {
    json::List<TimedWord> words;
    if (auto it = worded.find(cue.ID); it != worded.end()) {
      for (const SubtitleSegment* s : it->second) {
        if (s->Text != cue.Text) continue;
        words = s->Words;
        break;
      }
    }
    cue.Words = std::move(words);
    model::FitWords(cue);
  }
}

void DropWords(json::List<SubtitleSegment>& cues) {
  for (SubtitleSegment& cue : cues) cue.Words = json::List<TimedWord>();
}

}  // namespace zelmar::store::internal
