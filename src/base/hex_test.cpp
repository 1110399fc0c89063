/*
 * Checks hex coding over the full byte range, in both letter cases, and against malformed text.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zelmar {
namespace {

TEST(Hex, EveryByteValueRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string text = HexEncode(all);
  // Fatal, since substr(504) throws on a text shorter than that; byte 252 starts there, at 2 *
  // 252.
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  Result<std::string> back = HexDecode(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, all);
}

TEST(Hex, DecodeAcceptsEitherCase) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The explicit length keeps the zero byte, which would otherwise end the view and leave it
  // empty.
  constexpr Case kCases[] = {
      {"", ""},
      {"00", std::string_view("\0", 1)},
      {"deadBEEF", "\xde\xad\xbe\xef"},
      {"AbCd", "\xab\xcd"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = HexDecode(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Hex, DecodeRejectsAnythingButPairsOfDigits) {
  // The length check refuses the odd-sized rows, such as "abc" and " 00"; the even ones, such as
  // "0x00" and "-1", get as far as the digit check.
  constexpr std::string_view kCases[] = {
      "0", "abc", "0g", "g0", "0x00", " 00", "00 ", "00\n", "-1", std::string_view("0\0", 2),
  };
  for (std::string_view text : kCases) {
    SCOPED_TRACE(text);
    Result<std::string> got = HexDecode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("hex: ")) << got.error().Message();
  }
}

}  // namespace
}  // namespace zelmar
