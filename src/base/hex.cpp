/*
 * Turns bytes into hexadecimal text and back, two digits per byte with the high half first;
 * decoding stops with an error at the first bad character.
 */
#include "base/hex.h"

namespace zelmar {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail(Errorf("hex: odd length %d", text.size()));
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    int v = digitValue(text[i]);
    if (v < 0) {
      return Fail(Errorf("hex: invalid byte %q at offset %d", text.substr(i, 1), i));
    }
    // The even digit fills the high half and the odd one joins it: for "de", 13 << 4 is 0xd0, then
    // | 14 gives 0xde.
    out[i / 2] = static_cast<char>(i % 2 == 0 ? v << 4 : out[i / 2] | v);
  }
  return out;
}

}  // namespace zelmar
