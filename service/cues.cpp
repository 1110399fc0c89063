#include "service/cues.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zelmar::service {

namespace {

struct Cue {
  int64_t startMs;
  int64_t endMs;
  std::string text;
};

class CueBuilder {
 public:
  explicit CueBuilder(int64_t audioMs) : audioMs_(audioMs) {}

  void Add(const RecognizedWord& w) {
    if (!open_.empty()) {
      int64_t pause = w.StartMs - open_.back().EndMs;
      int64_t length = open_.back().EndMs - open_.front().StartMs;
      if (pause >= kCuePauseMs || (pause >= kCueShortPauseMs && length >= kCueSoftMs)) {
        flush(open_.size());
      }
    }
    while (!open_.empty() && w.EndMs - open_.front().StartMs > kCueMaxMs) {
      flush(longestPause());
    }
    open_.push_back(w);
  }

  std::vector<Cue> Finish() {
    flush(open_.size());
    return std::move(cues_);
  }

 private:
  // Where to cut the open words: before the word after the longest pause,
  // the later one on a tie; all of them when no word follows a pause.
  size_t longestPause() const {
    size_t best = open_.size();
    int64_t bestPause = 0;
    for (size_t i = 1; i < open_.size(); ++i) {
      int64_t pause = open_[i].StartMs - open_[i - 1].EndMs;
      if (pause > 0 && pause >= bestPause) {
        bestPause = pause;
        best = i;
      }
    }
    return best;
  }

  // Emits the first `n` open words as one cue.
  void flush(size_t n) {
    if (n == 0) return;
    Cue cue{open_.front().StartMs, 0, {}};
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) cue.text += ' ';
      cue.text += open_[i].Text;
      cue.endMs = std::max(cue.endMs, open_[i].EndMs);
    }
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

// Joins neighbours until at most `maxCues` remain; merging keeps the order.
void mergeToFit(std::vector<Cue>& cues, size_t maxCues) {
  while (cues.size() > maxCues && maxCues > 0) {
    std::vector<Cue> merged;
    merged.reserve((cues.size() + 1) / 2);
    for (size_t i = 0; i < cues.size(); i += 2) {
      Cue c = std::move(cues[i]);
      if (i + 1 < cues.size()) {
        c.endMs = std::max(c.endMs, cues[i + 1].endMs);
        c.text += ' ';
        c.text += cues[i + 1].text;
      }
      merged.push_back(std::move(c));
    }
    cues = std::move(merged);
  }
}

}  // namespace

model::List<model::SubtitleSegment> GroupCues(std::span<const RecognizedWord> words,
                                              int64_t audioMs, size_t maxCues) {
  CueBuilder builder(audioMs);
  for (const RecognizedWord& w : words) {
    if (w.StartMs >= audioMs) break;
    builder.Add(w);
  }
  std::vector<Cue> cues = builder.Finish();
  mergeToFit(cues, maxCues);
  auto out = model::List<model::SubtitleSegment>::Empty();
  out.reserve(cues.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    out.push_back(
        {"seg-" + std::to_string(i + 1), cues[i].startMs, cues[i].endMs, std::move(cues[i].text)});
  }
  return out;
}

}  // namespace zelmar::service
