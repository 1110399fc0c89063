#include "service/audio_base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zelmar::service {

namespace {

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> decodeTable() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kDecode = decodeTable();

// EVP_DecodeBlock takes an int length; slices stay far below it and whole groups.
constexpr size_t kSliceChars = size_t{1} << 26;

}  // namespace

Result<std::string> DecodeAudioBase64(std::string_view text) {
  const Error invalid = Error::New("audio: invalid Base64");
  if (text.size() % 4 != 0) return Fail(invalid);
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data = text.size() - pad;
  // Every character before the padding in the alphabet; '=' only as padding.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < data; ++i) {
    if (kDecode[bytes[i]] == kInvalid) return Fail(invalid);
  }
  // The bits the padding leaves unused must be zero, so one text per byte string.
  if (pad == 1 && (kDecode[bytes[data - 1]] & 0x3) != 0) return Fail(invalid);
  if (pad == 2 && (kDecode[bytes[data - 1]] & 0xf) != 0) return Fail(invalid);

  std::string out(text.size() / 4 * 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (size_t at = 0; at < text.size(); at += kSliceChars) {
    size_t n = std::min(kSliceChars, text.size() - at);
    int written = EVP_DecodeBlock(dst + at / 4 * 3, bytes + at, static_cast<int>(n));
    if (written != static_cast<int>(n / 4 * 3)) return Fail(invalid);
  }
  out.resize(out.size() - pad);
  return out;
}

}  // namespace zelmar::service
