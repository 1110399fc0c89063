// Standard Base64 (RFC 4648 section 4: alphabet A-Z a-z 0-9 + /, with '='
// padding, no line breaks), whole or streamed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// Decodes a stream piece by piece in constant memory, by the rules of
// Base64Decode: Write appends the bytes of every group that more text
// follows and holds back the last one; Finish checks the whole length and
// appends the held group as the final one, where padding may stand. Offsets
// in the errors count from the start of the stream. The first failure ends
// the stream: a later Write returns it again, and Finish returns it. After
// Finish the decoder is empty and may decode another stream. A stream of a
// wrong length may fail on a bad character before Finish sees the length.
// One thread at a time.
class Base64Decoder {
 public:
  Error Write(std::string_view text, std::string& out);
  Error Finish(std::string& out);

 private:
  // Decodes the four characters at `c`, the group at offset `at`.
  static Error group(const unsigned char* c, bool last, uint64_t at, std::string& out);

  std::array<unsigned char, 4> held_{};
  size_t nheld_ = 0;
  uint64_t offset_ = 0;  // of held_[0] in the stream
  Error err_;
};

}  // namespace zelmar
