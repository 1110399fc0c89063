// Which words of its cues a change of the script or the clips keeps. Words
// come from the transcription only: a cue keeps them while its text spells
// them, and what a user's edit sends as words is never taken.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "base/json.h"
#include "model/model.h"

namespace zelmar::store::internal {

// Whether `text` spells the words: the same letters and digits in the same
// order, without regard to case (Latin, Greek and Cyrillic letters), white
// space and punctuation.
bool SpellsWords(std::string_view text, std::span<const model::TimedWord> words);

// Each cue of the cleaned script takes the words of the transcription's cue
// at its position (the same identity and times) when its text still spells
// them; the others, and every cue of a translation, have none.
void CarryCleanupWords(const model::Script& transcription, model::Script& cleaned, bool translated);

// Each cue takes the words of the first cue in `stored` (searched in order)
// with its identity and exactly its text, fitted into its own times; a cue
// whose text changed, or that the store did not hold, has none.
void TakeStoredWords(json::List<model::SubtitleSegment>& cues,
                     std::initializer_list<std::span<const model::SubtitleSegment>> stored);

// The cues without their words.
void DropWords(json::List<model::SubtitleSegment>& cues);

}  // namespace zelmar::store::internal
