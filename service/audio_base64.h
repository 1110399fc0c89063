// Decoding of the uploaded audio's Base64 text by the shared strict decoder
// (base/base64.h: standard alphabet, '=' padding always present and only at
// the end, no white space, unused low bits zero), with the one error text
// the upload answers.
//
// Thread safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::service {

// The bytes of `text`; "audio: invalid Base64" when it breaks a rule.
Result<std::string> DecodeAudioBase64(std::string_view text);

}  // namespace zelmar::service
