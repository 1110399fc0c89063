#include "service/cues.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zelmar::service {

namespace {

struct Cue {
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::vector<RecognizedWord> words;  // texts trimmed
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Characters as a reader counts them: UTF-8 lead bytes only.
size_t characters(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The characters of `words` joined by single spaces, as a cue's text is.
size_t joinedLength(std::span<const RecognizedWord> words) {
  size_t n = words.empty() ? 0 : words.size() - 1;
  for (const RecognizedWord& w : words) n += characters(w.Text);
  return n;
}

bool endsSentence(std::string_view w) {
  if (w.empty()) return false;
  char c = w.back();
  return c == '.' || c == '?' || c == '!' || w.ends_with("\xE2\x80\xA6") /* … */ ||
         w.ends_with("\xE3\x80\x82") /* 。 */;
}

bool endsClause(std::string_view w) {
  if (w.empty()) return false;
  char c = w.back();
  return c == ',' || c == ';' || c == ':' || w.ends_with("\xE2\x80\x94") /* — */ ||
         w.ends_with("\xEF\xBC\x8C") /* ， */;
}

class CueBuilder {
 public:
  explicit CueBuilder(int64_t audioMs) : audioMs_(audioMs) {}

  void Add(RecognizedWord w) {
    w.Text = trimmed(w.Text);
    if (w.Text.empty()) return;
    if (!open_.empty()) {
      const RecognizedWord& last = open_.back();
      int64_t pause = w.StartMs - last.EndMs;
      int64_t length = last.EndMs - open_.front().StartMs;
      bool sentence = endsSentence(last.Text);
      if (pause >= kCuePauseMs || (sentence && length >= kCueSentenceMs) ||
          (pause >= kCueShortPauseMs && length >= kCueSoftMs &&
           (sentence || endsClause(last.Text)))) {
        flush(open_.size());
      }
    }
    while (!open_.empty() && overflows(w)) flush(bestCut());
    open_.push_back(std::move(w));
  }

  std::vector<Cue> Finish() {
    flush(open_.size());
    return std::move(cues_);
  }

 private:
  bool overflows(const RecognizedWord& next) const {
    size_t chars = joinedLength(open_) + 1 + characters(next.Text);
    return chars > kCueMaxChars || next.EndMs - open_.front().StartMs > kCueMaxMs;
  }

  // Where to cut the open words (before word i): the best-scored boundary,
  // preferring a sentence's end, then a clause's, then the longest pause,
  // and avoiding a piece too short to read on either side. The whole cue
  // when no boundary exists.
  size_t bestCut() const {
    size_t best = open_.size();
    double bestScore = -1e18;
    for (size_t i = 1; i < open_.size(); ++i) {
      const RecognizedWord& before = open_[i - 1];
      int64_t pause = std::max<int64_t>(0, open_[i].StartMs - before.EndMs);
      double score = static_cast<double>(pause);
      if (endsSentence(before.Text)) score += 2000;
      if (endsClause(before.Text)) score += 800;
      int64_t head = before.EndMs - open_.front().StartMs;
      if (head < kCueMinMs) score -= 3000;
      // Later cuts fill the cue better; a small preference breaks ties.
      score += static_cast<double>(i);
      if (score >= bestScore) {
        bestScore = score;
        best = i;
      }
    }
    return best;
  }

  // Emits the first `n` open words as one cue.
  void flush(size_t n) {
    if (n == 0) return;
    Cue cue;
    cue.startMs = open_.front().StartMs;
    for (size_t i = 0; i < n; ++i) cue.endMs = std::max(cue.endMs, open_[i].EndMs);
    cue.words.assign(std::make_move_iterator(open_.begin()),
                     std::make_move_iterator(open_.begin() + static_cast<std::ptrdiff_t>(n)));
    open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(n));
    // Starts and ends only rise, even where the recogniser's words overlap.
    if (!cues_.empty()) {
      cue.startMs = std::max(cue.startMs, cues_.back().startMs);
      cue.endMs = std::max(cue.endMs, cues_.back().endMs);
    }
    cue.endMs = std::min(cue.endMs, audioMs_);
    if (cue.startMs < cue.endMs) cues_.push_back(std::move(cue));
  }

  int64_t audioMs_;
  std::vector<RecognizedWord> open_;
  std::vector<Cue> cues_;
};

void append(Cue& into, Cue&& from) {
  into.endMs = std::max(into.endMs, from.endMs);
  for (RecognizedWord& w : from.words) into.words.push_back(std::move(w));
}

// A cue too short to read is held on screen into the silence after it, up
// to the next cue; one still too short joins a neighbour when the two fit
// in one cue.
void lengthenShort(std::vector<Cue>& cues, int64_t audioMs) {
  std::vector<Cue> out;
  for (size_t i = 0; i < cues.size(); ++i) {
    Cue c = std::move(cues[i]);
    int64_t limit = i + 1 < cues.size() ? cues[i + 1].startMs : audioMs;
    if (c.endMs - c.startMs < kCueMinMs) {
      c.endMs = std::max(c.endMs, std::min(c.startMs + kCueMinMs, limit));
    }
    if (c.endMs - c.startMs < kCueMinMs && !out.empty()) {
      Cue& prev = out.back();
      bool fits = joinedLength(prev.words) + 1 + joinedLength(c.words) <= kCueMaxChars &&
                  c.endMs - prev.startMs <= kCueMaxMs;
      if (fits) {
        append(prev, std::move(c));
        continue;
      }
    }
    out.push_back(std::move(c));
  }
  cues = std::move(out);
}

// Joins neighbours until at most `maxCues` remain; merging keeps the order.
void mergeToFit(std::vector<Cue>& cues, size_t maxCues) {
  while (cues.size() > maxCues && maxCues > 0) {
    std::vector<Cue> merged;
    merged.reserve((cues.size() + 1) / 2);
    for (size_t i = 0; i < cues.size(); i += 2) {
      Cue c = std::move(cues[i]);
      if (i + 1 < cues.size()) append(c, std::move(cues[i + 1]));
      merged.push_back(std::move(c));
    }
    cues = std::move(merged);
  }
}

}  // namespace

model::List<model::SubtitleSegment> GroupCues(std::span<const RecognizedWord> words,
                                              int64_t audioMs, size_t maxCues) {
  // Whisper marks the start of a word with a space and sends punctuation
  // and word pieces without one; a recogniser that sends bare words means
  // them to be joined by spaces.
  bool marked = std::any_of(words.begin(), words.end(), [](const RecognizedWord& w) {
    return !w.Text.empty() && isSpace(w.Text.front());
  });
  CueBuilder builder(audioMs);
  std::vector<RecognizedWord> joined;
  for (const RecognizedWord& w : words) {
    if (w.StartMs >= audioMs) break;
    // A piece without a leading space belongs to the word before it.
    if (marked && !joined.empty() && !w.Text.empty() && !isSpace(w.Text.front())) {
      joined.back().Text += w.Text;
      joined.back().EndMs = std::max(joined.back().EndMs, w.EndMs);
      continue;
    }
    joined.push_back(w);
  }
  for (RecognizedWord& w : joined) builder.Add(std::move(w));
  std::vector<Cue> cues = builder.Finish();
  lengthenShort(cues, audioMs);
  mergeToFit(cues, maxCues);
  auto out = model::List<model::SubtitleSegment>::Empty();
  out.reserve(cues.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    model::SubtitleSegment s;
    s.ID = "seg-" + std::to_string(i + 1);
    s.StartMs = cues[i].startMs;
    s.EndMs = cues[i].endMs;
    for (size_t j = 0; j < cues[i].words.size(); ++j) {
      if (j > 0) s.Text += ' ';
      s.Text += cues[i].words[j].Text;
    }
    for (RecognizedWord& w : cues[i].words) {
      s.Words.push_back({std::move(w.Text), w.StartMs, w.EndMs});
    }
    model::FitWords(s);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zelmar::service
