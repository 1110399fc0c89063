#include "service/audio_base64.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace zelmar::service {
namespace {

// The shared decoder is the reference: both accept and refuse alike.
TEST(DecodeAudioBase64, AgreesWithTheSharedDecoder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string cases[] = {
      "",
      "UklGRg==",
      "UklGRiQ=",
      "UklGRiQA",
      Base64Encode(all),
      Base64Encode(all.substr(1)),
      Base64Encode(all.substr(2)),
      "UklGRg",      // no padding
      "UklGRg=",     // half padded
      "UklGRh==",    // unused bits set
      "UklGRiR=",    // unused bits set
      "Uk=GRg==",    // padding inside
      "====",        // padding only
      "A===",        // too much padding
      "UklG\nRg==",  // white space
      " UklGRg==",
      "UklGRg== ",
      "Ukl-Rg==",  // URL-safe alphabet
      "Ukl_Rg==",
      std::string("Ukl\0Rg==", 8),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<std::string> want = Base64Decode(text);
    Result<std::string> got = DecodeAudioBase64(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().Message(), "audio: invalid Base64");
    }
  }
}

TEST(DecodeAudioBase64, DecodesALargeUpload) {
  // About 67 Mi characters, in the range an upload may reach.
  std::string bytes(50 * 1024 * 1024 + 1, '\0');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
  bytes.back() = '\x7f';
  Result<std::string> got = DecodeAudioBase64(Base64Encode(bytes));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == bytes);
}

}  // namespace
}  // namespace zelmar::service
