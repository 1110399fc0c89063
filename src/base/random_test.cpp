#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <set>
#include <vector>

namespace zelmar {
namespace {

TEST(Random, HexIdentityIsLowercaseOfTwiceTheLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::string> id = RandomHex(12);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_EQ(id->size(), 24u);
    EXPECT_TRUE(std::all_of(id->begin(), id->end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
  Result<std::string> empty = RandomHex(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(Random, FillsTheWholeBufferWithEveryByteValue) {
  // 64 KiB miss a given byte value with probability about 1e-111, and a
  // zero tail of 32 bytes is as unlikely: a failure here is a real fault.
  std::vector<uint8_t> buf(64 * 1024, 0);
  ASSERT_FALSE(RandomBytes(buf));
  std::bitset<256> values;
  for (uint8_t b : buf) values.set(b);
  EXPECT_TRUE(values.all());
  EXPECT_FALSE(std::all_of(buf.end() - 32, buf.end(), [](uint8_t b) { return b == 0; }));

  std::array<uint8_t, 0> none;
  EXPECT_FALSE(RandomBytes(none));
}

}  // namespace
}  // namespace zelmar
