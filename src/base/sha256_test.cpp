/*
 * Checks the digest code against known message and digest pairs, feeding the same input whole,
 * byte by byte and in uneven pieces. A last test moves a half-fed hash between objects and expects
 * the computation to continue.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace zelmar {
namespace {

// FIPS 180-2 appendix B and the 896-bit message of its successor.
struct Vector {
  std::string_view message;
  std::string_view digest;
};

// MovedHashCarriesItsState uses entry 1, "abc", by index, so keep the order.
constexpr Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

constexpr std::string_view kMillionA =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, PublishedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(Sha256Hex(v.message), v.digest);

    // Byte by byte gives the same digest, and Finish the same bytes.
    Sha256 h;
    for (char c : v.message) h.Update(std::string_view(&c, 1));
    std::array<uint8_t, 32> raw = h.Finish();
    EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())),
              v.digest);
  }
}

TEST(Sha256, MillionAInUnevenChunks) {
  const std::string million(1'000'000, 'a');
  // Chunk sizes that straddle the 64-byte block in every way, cycled.
  constexpr size_t kChunks[] = {1, 63, 64, 65, 127, 0, 4096, 3, 100'003};
  Sha256 h;
  size_t at = 0;
  for (size_t i = 0; at < million.size(); ++i) {
    // The last piece is cut to what remains: nine full cycles and eight more chunks take 944,217
    // bytes, so the 100,003 chunk shrinks to 55,783. The 0 entry makes an empty Update in
    // mid-stream, which must change nothing.
    size_t n = std::min(kChunks[i % std::size(kChunks)], million.size() - at);
    h.Update(std::string_view(million).substr(at, n));
    at += n;
  }
  EXPECT_EQ(h.HexFinish(), kMillionA);
  EXPECT_EQ(Sha256Hex(million), kMillionA);
}

TEST(Sha256, MovedHashCarriesItsState) {
  Sha256 first;
  first.Update("ab");
  Sha256 second(std::move(first));
  second.Update("c");
  Sha256 third;
  third.Update("unrelated");
  // The assignment must discard what third was fed before; any trace of "unrelated" would change
  // the digest of "abc".
  third = std::move(second);
  EXPECT_EQ(third.HexFinish(), kVectors[1].digest);
}

}  // namespace
}  // namespace zelmar
