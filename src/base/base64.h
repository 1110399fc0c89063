// Standard Base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, with '='
// padding, no line breaks), whole or streamed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar {

std::string Base64Encode(std::string_view bytes);

// Strict: the length is a multiple of 4, padding only at the end and always
// present, no white space, and the unused low bits of the last character
// are zero, so every text decodes from exactly one encoding.
Result<std::string> Base64Decode(std::string_view text);

// Encodes a stream piece by piece in constant memory: Write appends every
// complete 4-character group and keeps the at most 2 bytes that do not yet
// fill a group; Finish appends the last, padded group. Whatever the pieces,
// the output equals Base64Encode of their concatenation. After Finish the
// encoder is empty and may encode another stream. One thread at a time.
class Base64Encoder {
 public:
  void Write(std::string_view in, std::string& out);
  void Finish(std::string& out);

 private:
  std::array<unsigned char, 3> pending_{};
  size_t npending_ = 0;
};

}  // namespace zelmar
