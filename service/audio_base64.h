// Decoding of the uploaded audio's Base64 text, with the same strict rules
// as base/base64.h (standard alphabet, '=' padding always present and only
// at the end, no white space, unused low bits zero) but in blocks through
// OpenSSL, because an upload holds up to 155 MiB of text.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::service {

// The bytes of `text`; "audio: invalid Base64" when it breaks a rule.
[[nodiscard]] Result<std::string> DecodeAudioBase64(std::string_view text);

}  // namespace zelmar::service
