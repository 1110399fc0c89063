// Script cleanup: tidier texts under the same cues. Every segment keeps
// its identity and times; only texts, the language and the warnings change.
//
// The service has no translator. A target language other than the
// script's own is answered with the cleaned texts in their own language and
// one "translation_fallback" warning covering every segment, never with
// made-up text.
//
// Thread safety: stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/model.h"

namespace zelmar::service {

// A gap this long after a cue ends its sentence.
inline constexpr int64_t kSentencePauseMs = 800;

// The reason given when a translation was asked for and not made.
inline constexpr std::string_view kFallbackReason = "provider_failure";

// One text tidied: white space collapsed and trimmed, no space before
// closing punctuation, the first letter capitalised when `sentenceStart`,
// and capitals after a sentence's end; `english` also writes "i" as "I".
std::string CleanText(std::string_view text, bool sentenceStart, bool english);

// Whether `target` (a translation target code, or empty) needs a
// translation of a script in `language`.
bool NeedsTranslation(std::string_view language, std::string_view target);

// The cleaned script. `in` must pass the client's script checks; `target`
// is empty or a translation target code.
model::Script CleanScript(const model::Script& in, std::string_view target);

}  // namespace zelmar::service
