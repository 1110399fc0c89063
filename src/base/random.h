// Cryptographic randomness from the operating system's generator (through
// OpenSSL), for identities and secrets that must not be guessed.
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace zelmar {

// Fills `out` with random bytes. Fails only when the generator cannot be
// seeded; `out` is then unspecified and must not be used.
Error RandomBytes(std::span<uint8_t> out);

// `nbytes` random bytes as lowercase hexadecimal (2 * nbytes characters);
// 12 bytes give a job or run identity.
Result<std::string> RandomHex(size_t nbytes);

}  // namespace zelmar
