#include "base/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelmar {
namespace {

struct Vector {
  std::string_view bytes;
  std::string_view text;
};

constexpr Vector kVectors[] = {
    // RFC 4648 section 10.
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    // The last two letters of the alphabet and bytes that are not text.
    {"\xfb\xff", "+/8="},
    {std::string_view("\0\0\0", 3), "AAAA"},
    {"\xff\xff\xff", "////"},
};

// Bytes of every value in an order that is not a simple count.
std::string mixedBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(Base64, PublishedVectorsBothWays) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(Base64Encode(v.bytes), v.text);
    Result<std::string> back = Base64Decode(v.text);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, v.bytes);
  }
}

TEST(Base64, LargeInputRoundTrips) {
  // Larger than one slice handed to the library, and not a multiple of 3.
  std::string bytes = mixedBytes(7 << 20);
  std::string text = Base64Encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_TRUE(text.ends_with("=="));
  Result<std::string> back = Base64Decode(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, bytes);
}

TEST(Base64, DecodeIsStrict) {
  constexpr std::string_view kRejected[] = {
      "Zg",          // padding missing
      "Zg=",         // padding cut short
      "Zm9",         // not a multiple of 4
      "Zm9v\n",      // line break
      " Zm9v",       // leading space
      "Zm9v Zm9",    // space inside
      "Zh==",        // unused low bits of 'h' set
      "Zm9=",        // unused low bits of '9' set
      "Z===",        // one character cannot hold a byte
      "====",        // padding alone
      "Zg==Zm9v",    // padding before the end
      "Zm=v",        // padding inside a group
      "Zm9-",        // URL-safe alphabet
      "Zm9_",        // URL-safe alphabet
      "Zm\xc3\xa9",  // not ASCII
  };
  for (std::string_view text : kRejected) {
    SCOPED_TRACE(text);
    Result<std::string> got = Base64Decode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with("base64: ")) << got.error().Message();
  }
}

TEST(Base64Encoder, AnyChunkingMatchesTheWholeEncoding) {
  const std::string input = mixedBytes(1000);
  const std::string want = Base64Encode(input);
  // Chunk sizes cycled until the input is used up.
  const std::vector<std::vector<size_t>> kChunkings = {
      {1000}, {1}, {2}, {3}, {4}, {5}, {0, 1, 0, 2}, {2, 2, 2}, {1, 1, 4}, {7, 11, 13}, {999, 1},
  };
  for (const std::vector<size_t>& sizes : kChunkings) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    Base64Encoder enc;
    std::string out;
    size_t fed = 0;
    for (size_t i = 0; fed < input.size(); ++i) {
      size_t n = std::min(sizes[i % sizes.size()], input.size() - fed);
      enc.Write(std::string_view(input).substr(fed, n), out);
      fed += n;
      // Every complete group is out at once; at most 2 bytes wait.
      ASSERT_EQ(out.size(), fed / 3 * 4) << "after " << fed << " bytes";
    }
    enc.Finish(out);
    EXPECT_EQ(out, want);
  }
}

TEST(Base64Encoder, FinishLeavesItReadyForTheNextStream) {
  Base64Encoder enc;
  std::string first;
  enc.Write("fooba", first);
  enc.Finish(first);
  EXPECT_EQ(first, "Zm9vYmE=");

  std::string second;
  enc.Finish(second);
  EXPECT_EQ(second, "");  // an empty stream
  enc.Write("f", second);
  enc.Write("o", second);
  enc.Finish(second);
  EXPECT_EQ(second, "Zm8=");
}

// The stream decoder fed in pieces answers as the whole-text decoder does:
// the same bytes, or the same failure with its offset in the whole text.
TEST(Base64Decoder, AnyChunkingMatchesTheWholeDecoding) {
  const std::vector<std::string> texts = {
      "",
      "Zm9vYmFy",
      "Zm9vYg==",
      "Zm9vYmE=",
      Base64Encode(mixedBytes(1000)),
      Base64Encode(mixedBytes(1001)),
      "Zm9vYmFyZm9v Zm9",     // space in the fourth group
      "Zm9vYmFyZg==Zm9v",     // padding before the end
      "Zm9vYmFyZh==",         // unused low bits set in the final group
      "Zm9vYm=y",             // padding inside the final group
      "Zm9vYmFy\nZm8",        // line break
      "Zm9vYmFyZm9vYmFyZm9",  // length alone is wrong
  };
  const std::vector<std::vector<size_t>> kChunkings = {
      {1000000}, {1}, {2}, {3}, {4}, {5}, {0, 1, 0, 2}, {4, 4, 1}, {7, 11, 13},
  };
  for (const std::string& text : texts) {
    Result<std::string> want = Base64Decode(text);
    for (const std::vector<size_t>& sizes : kChunkings) {
      SCOPED_TRACE(text.substr(0, 24) + " in " + ::testing::PrintToString(sizes));
      Base64Decoder dec;
      std::string out;
      Error err;
      for (size_t fed = 0, i = 0; fed < text.size() && !err; ++i) {
        size_t n = std::min(sizes[i % sizes.size()], text.size() - fed);
        err = dec.Write(std::string_view(text).substr(fed, n), out);
        fed += n;
      }
      if (!err) err = dec.Finish(out);
      ASSERT_EQ(err.Ok(), want.has_value()) << err.Message();
      if (want) {
        EXPECT_EQ(out, *want);
      } else {
        EXPECT_EQ(err.Message(), want.error().Message());
      }
    }
  }
}

TEST(Base64Decoder, AFailureEndsTheStreamUntilFinish) {
  Base64Decoder dec;
  std::string out;
  Error first = dec.Write("Zm9v-m9vZm9v", out);
  EXPECT_EQ(first.Message(), "base64: invalid character \"-\" at offset 4");
  EXPECT_EQ(dec.Write("Zm9v", out).Message(), first.Message());  // the stream stays failed
  EXPECT_EQ(dec.Finish(out).Message(), first.Message());
  // Finish emptied it: the next stream decodes from the start.
  std::string next;
  EXPECT_FALSE(dec.Write("Zm", next));
  EXPECT_FALSE(dec.Write("8=", next));
  EXPECT_FALSE(dec.Finish(next));
  EXPECT_EQ(next, "fo");
}

}  // namespace
}  // namespace zelmar
