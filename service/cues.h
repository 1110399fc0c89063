// Timed subtitle cues from recognised words, made to be read: a cue holds
// at most two lines' worth of text and a few seconds of speech, ends at a
// pause, a sentence's end or a clause's end where it can, never inside a
// word, and stays on screen long enough to read. Each cue carries its words
// with their times.
//
// Thread safety: stateless.
#pragma once

#include <cstdint>
#include <span>

#include "model/model.h"
#include "service/recognizer.h"

namespace zelmar::service {

// A pause this long always starts a new cue.
inline constexpr int64_t kCuePauseMs = 800;
// A sentence's end starts a new cue once the cue is this long.
inline constexpr int64_t kCueSentenceMs = 1200;
// Once a cue is this long, a clause's end with a pause of kCueShortPauseMs
// starts a new one.
inline constexpr int64_t kCueSoftMs = 3500;
inline constexpr int64_t kCueShortPauseMs = 80;
// A cue that would grow past either limit (two lines of about 42
// characters, seven seconds) is cut at its best boundary.
inline constexpr int64_t kCueMaxMs = 7000;
inline constexpr size_t kCueMaxChars = 84;
// Shorter cues are held longer into the silence after them, or joined to
// the cue before; only speech this short stays this short.
inline constexpr int64_t kCueMinMs = 700;

// Groups `words` (in time order) into cues with identities "seg-1",
// "seg-2", ...; every cue ends within `audioMs`, starts and ends only rise,
// and there are never more than `maxCues`, so the script passes the
// client's checks.
model::List<model::SubtitleSegment> GroupCues(std::span<const RecognizedWord> words,
                                              int64_t audioMs, size_t maxCues = 10'000);

}  // namespace zelmar::service
