// Timed subtitle cues from recognised words: words run into one cue until
// a pause or the cue's length says a new one should begin.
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
// Once a cue is this long, any pause of kCueShortPauseMs starts a new one.
inline constexpr int64_t kCueSoftMs = 2500;
inline constexpr int64_t kCueShortPauseMs = 80;
// A cue that would grow past this is split at its longest pause (or before
// the word that overflows, when the words run on without one).
inline constexpr int64_t kCueMaxMs = 5000;

// Groups `words` (in time order) into cues with identities "seg-1",
// "seg-2", ...; every cue ends within `audioMs`, starts and ends only rise,
// and there are never more than `maxCues`, so the script passes the
// client's checks.
model::List<model::SubtitleSegment> GroupCues(std::span<const RecognizedWord> words,
                                              int64_t audioMs, size_t maxCues = 10'000);

}  // namespace zelmar::service
