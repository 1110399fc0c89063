#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace zelmar {

namespace {

// EVP_EncodeBlock takes an int length; feed it bounded slices of whole
// 3-byte groups so the output of each slice is unpadded.
constexpr size_t kSliceBytes = 3 << 20;

// Appends the encoding of `n` bytes at `in`; padded only when n % 3 != 0,
// which callers allow only for the final group.
void appendEncoded(const unsigned char* in, size_t n, std::string& out) {
  while (n > 0) {
    size_t take = std::min(n, kSliceBytes);
    size_t at = out.size();
    // EVP_EncodeBlock writes a terminating NUL after the groups.
    out.resize(at + (take + 2) / 3 * 4 + 1);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), in,
                                  static_cast<int>(take));
    out.resize(at + static_cast<size_t>(written));
    in += take;
    n -= take;
  }
}

constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> kDecode = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  appendEncoded(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail(Errorf("base64: length %d is not a multiple of 4", text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t g = 0; g < text.size(); g += 4) {
    bool last = g + 4 == text.size();
    // Padding may fill the last one or two places of the final group only.
    size_t pad = 0;
    if (last && text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) {
      uint8_t v = 0;
      if (i < 4 - pad) {
        v = kDecode[static_cast<unsigned char>(text[g + i])];
        if (v == kInvalid) {
          return Fail(
              Errorf("base64: invalid character %q at offset %d", text.substr(g + i, 1), g + i));
        }
      }
      bits = bits << 6 | v;
    }
    if ((pad == 2 && (bits & 0xffff) != 0) || (pad == 1 && (bits & 0xff) != 0)) {
      return Fail(Errorf("base64: non-zero trailing bits at offset %d", g + 3 - pad));
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8);
    if (pad < 1) out += static_cast<char>(bits);
  }
  return out;
}

void Base64Encoder::Write(std::string_view in, std::string& out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  if (npending_ > 0) {
    while (npending_ < 3 && n > 0) {
      pending_[npending_++] = *p++;
      --n;
    }
    if (npending_ < 3) return;
    appendEncoded(pending_.data(), 3, out);
    npending_ = 0;
  }
  size_t whole = n / 3 * 3;
  appendEncoded(p, whole, out);
  for (size_t i = whole; i < n; ++i) pending_[npending_++] = p[i];
  assert(npending_ <= 2);
}

void Base64Encoder::Finish(std::string& out) {
  appendEncoded(pending_.data(), npending_, out);
  npending_ = 0;
}

}  // namespace zelmar
