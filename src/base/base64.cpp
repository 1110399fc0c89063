/*
 * Converts between bytes and Base64 text, whole or in pieces, with OpenSSL doing the encoding and
 * a lookup table the decoding. Both encoding paths go through appendEncoded, and Base64Decode runs
 * a Base64Decoder over its text as a single piece. The decoder holds the latest group back until
 * more text or Finish shows whether it is the last, because padding is accepted only there. A
 * stream is complete only after Finish.
 */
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
    // Cutting at multiples of 3 keeps padding out of the middle: a full slice of 3145728 bytes
    // gives exactly 4194304 characters.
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

// Alphabet values stop at 63, so a set bit in 0xc0 marks an invalid entry even after several
// entries are ORed together.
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
  // Checked before decoding, so a text with both a wrong length and a bad character reports the
  // length.
  if (text.size() % 4 != 0) {
    return Fail(Errorf("base64: length %d is not a multiple of 4", text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Base64Decoder decoder;
  Error err = decoder.Write(text, out);
  if (!err) err = decoder.Finish(out);
  if (err) return Fail(err);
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

Error Base64Decoder::group(const unsigned char* c, bool last, uint64_t at, std::string& out) {
  // Padding may fill the last one or two places of the final group only.
  size_t pad = 0;
  // '=' has no value in kDecode, so one not counted here fails as an invalid character. In "Z==="
  // pad is 2 and the '=' at index 1 is rejected.
  if (last && c[3] == '=') pad = c[2] == '=' ? 2 : 1;
  uint32_t bits = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t v = 0;
    if (i < 4 - pad) {
      v = kDecode[c[i]];
      if (v == kInvalid) {
        return Errorf("base64: invalid character %q at offset %d",
                      std::string_view(reinterpret_cast<const char*>(c + i), 1), at + i);
      }
    }
    bits = bits << 6 | v;
  }
  // Padding places add zero bits, so a bit set below the output bytes came from the last real
  // character. In "Zh==" h is 33, binary 100001, and its low four bits are not zero.
  if ((pad == 2 && (bits & 0xffff) != 0) || (pad == 1 && (bits & 0xff) != 0)) {
    return Errorf("base64: non-zero trailing bits at offset %d", at + 3 - pad);
  }
  out += static_cast<char>(bits >> 16);
  if (pad < 2) out += static_cast<char>(bits >> 8);
  if (pad < 1) out += static_cast<char>(bits);
  return {};
}

Error Base64Decoder::Write(std::string_view text, std::string& out) {
  if (err_) return err_;
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  while (nheld_ < 4 && n > 0) {
    held_[nheld_++] = *p++;
    --n;
  }
  if (n == 0) return {};
  // More text follows the held group, so it is not the last.
  if ((err_ = group(held_.data(), false, offset_, out))) return err_;
  offset_ += 4;
  nheld_ = 0;

  // Every whole group with text after it, four characters to three bytes.
  const size_t body = (n - 1) / 4 * 4;
  const size_t at = out.size();
  out.resize(at + body / 4 * 3);
  auto dst = reinterpret_cast<unsigned char*>(out.data() + at);
  for (size_t i = 0; i < body; i += 4) {
    const uint32_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]],
                   d = kDecode[p[i + 3]];
    if ((a | b | c | d) & 0xc0) {
      // Drops the space sized for groups not decoded, then has group name the bad character and
      // its offset. The bytes of earlier groups stay in out.
      out.resize(at + i / 4 * 3);
      err_ = group(p + i, false, offset_ + i, out);
      return err_;
    }
    const uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    *dst++ = static_cast<unsigned char>(bits >> 16);
    *dst++ = static_cast<unsigned char>(bits >> 8);
    *dst++ = static_cast<unsigned char>(bits);
  }
  offset_ += body;
  // Between 1 and 4 characters remain: n = 8 gives a body of 4 and holds 4, n = 9 gives a body of
  // 8 and holds 1.
  std::copy(p + body, p + n, held_.begin());
  nheld_ = n - body;
  return {};
}

Error Base64Decoder::Finish(std::string& out) {
  Error err = err_;
  const uint64_t length = offset_ + nheld_;
  if (!err && length % 4 != 0) {
    err = Errorf("base64: length %d is not a multiple of 4", length);
  }
  // With a length that is a multiple of 4, nheld_ is 4, or 0 for an empty stream, which decodes to
  // nothing.
  if (!err && nheld_ == 4) err = group(held_.data(), true, offset_, out);
  *this = Base64Decoder();
  return err;
}

}  // namespace zelmar
