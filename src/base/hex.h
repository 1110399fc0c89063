// Hexadecimal text for bytes: digests, random identities.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar {

// Two lowercase hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);

// The bytes written by `text`: an even number of hexadecimal digits of
// either case, nothing else (no prefix, no spaces).
Result<std::string> HexDecode(std::string_view text);

}  // namespace zelmar
