/*
 * Builds WAV files byte by byte, writes them to a temporary folder and checks what Open and
 * Validate make of them. The helpers nest: chunk frames an identifier and its bytes, fmt fills a
 * format chunk, and riff wraps the joined chunks with a size that fits, so a test can bend just
 * the field it is about. CheckTable covers verdicts and their exact texts; the other tests look at
 * offsets, closing, error identity, an hour of audio and leaked descriptors. The fixture gives
 * each test its own folder and removes it afterwards.
 */
#include "wav/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zelmar::wav {
namespace {

std::string le16(uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The size field counts `data` alone and not the pad byte, as the chunk walk expects: 5 bytes give
// 8 + 5 + 1 = 14 with a size of 5.
std::string chunk(std::string_view id, std::string_view data, bool pad = true) {
  std::string s = std::string(id) + le32(static_cast<uint32_t>(data.size())) + std::string(data);
  if (pad && data.size() % 2 == 1) s += '\0';
  return s;
}

// The defaults are the accepted format: align is 1 * 16 / 8 = 2 and the byte rate 16000 * 2 =
// 32000. Both follow from the arguments, so a stereo or 8-bit header is consistent in itself and
// is refused for its format. The result is 24 bytes long.
std::string fmt(uint16_t channels = 1, uint32_t rate = 16000, uint16_t bits = 16,
                uint16_t format = 1) {
  uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return chunk("fmt ", le16(format) + le16(channels) + le32(rate) + le32(rate * align) +
                           le16(align) + le16(bits));
}

// The size counts "WAVE" and the body but not the first 8 bytes, hence the 4.
std::string riff(std::string_view body) {
  return "RIFF" + le32(static_cast<uint32_t>(body.size() + 4)) + "WAVE" + std::string(body);
}

std::string samples(size_t n) {
  return std::string(n, '\x01');
}

class WavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side out of each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("zelmar-wav-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Truncates, so the table can reuse one name for case after case.
  std::string write(std::string_view content, std::string_view name = "audio.wav") {
    std::string path = dir_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::filesystem::path dir_;
};

struct CheckCase {
  const char* name;
  std::string bytes;
  const char* wantError;  // empty when accepted
  int64_t wantMs;
};

TEST_F(WavTest, CheckTable) {
  const std::string listChunk = chunk("LIST", "INFOISFT\x05\x00\x00\x00zelm\0");
  // Durations round up: 32002 bytes give 32033 / 32 = 1001 ms. The truncated file keeps 60 of the
  // 108 bytes its header announces. The chunk past the end claims 1000 bytes where 64 remain. The
  // longer fmt takes the 16 bytes of a normal one and appends 2, for a size of 18.
  const CheckCase cases[] = {
      {"plain", riff(fmt() + chunk("data", samples(64))), "", 2},
      {"LIST before fmt, odd chunk padded",
       riff(chunk("LIST", "abc") + fmt() + chunk("junk", "x") + chunk("data", samples(32000))), "",
       1000},
      {"longer fmt with extension",
       riff(chunk("fmt ", fmt().substr(8) + le16(0)) + chunk("data", samples(2))), "", 1},
      {"bytes after the RIFF end ignored", riff(fmt() + chunk("data", samples(2))) + "trailing", "",
       1},
      {"32001 data bytes", riff(fmt() + chunk("data", samples(32001))),
       "stt chunk: incomplete PCM sample", 0},
      {"32002 data bytes", riff(fmt() + chunk("data", samples(32002))), "", 1001},
      {"44-byte file with empty data", riff(fmt() + chunk("data", "")),
       "stt chunk: audio is missing or empty", 0},
      {"no data chunk", riff(fmt() + listChunk), "stt chunk: audio is missing or empty", 0},
      {"empty file", "", "stt chunk: audio is missing or empty", 0},
      {"stereo", riff(fmt(2) + chunk("data", samples(64))),
       "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio", 0},
      {"44.1 kHz", riff(fmt(1, 44100) + chunk("data", samples(64))),
       "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio", 0},
      {"8-bit", riff(fmt(1, 16000, 8) + chunk("data", samples(64))),
       "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio", 0},
      {"float format", riff(fmt(1, 16000, 16, 3) + chunk("data", samples(64))),
       "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio", 0},
      {"no fmt", riff(chunk("data", samples(64))),
       "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio", 0},
      {"later fmt decides anew", riff(fmt() + fmt(2) + chunk("data", samples(64))),
       "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio", 0},
      {"short fmt", riff(chunk("fmt ", "0123456789") + chunk("data", samples(2))),
       "stt chunk: short WAV format", 0},
      {"not RIFF", "RIFX" + riff(fmt()).substr(4), "stt chunk: expected RIFF WAV", 0},
      {"not WAVE", "RIFF" + le32(4) + "AVI ", "stt chunk: expected RIFF WAV", 0},
      {"shorter than 12 bytes", "RIFF", "stt chunk: expected RIFF WAV", 0},
      {"truncated RIFF", riff(fmt() + chunk("data", samples(64))).substr(0, 60),
       "stt chunk: truncated RIFF", 0},
      {"RIFF size under 4", "RIFF" + le32(2) + "WAVE", "stt chunk: truncated RIFF", 0},
      {"chunk past the RIFF end", riff(fmt() + "data" + le32(1000) + samples(64)),
       "stt chunk: truncated WAV chunk", 0},
      {"two data chunks", riff(fmt() + chunk("data", samples(4)) + chunk("data", samples(4))),
       "stt chunk: multiple WAV data chunks unsupported", 0},
      {"empty data chunk then a real one",
       riff(fmt() + chunk("data", "") + chunk("data", samples(4))), "", 1},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.bytes);
    Result<int64_t> ms = Validate(path);
    if (*c.wantError == '\0') {
      ASSERT_TRUE(ms) << ms.error().Message();
      EXPECT_EQ(*ms, c.wantMs);
    } else {
      ASSERT_FALSE(ms);
      EXPECT_EQ(ms.error().Message(), c.wantError);
    }
  }
}

TEST_F(WavTest, OddSizedChunkKeepsItsPadByte) {
  // Without the pad byte the walk would land one byte early and read "\0dat"
  // as a chunk identifier, never finding the samples.
  std::string path = write(riff(chunk("odd ", "12345") + fmt() + chunk("data", samples(6))));
  Result<Audio> audio = Open(path);
  ASSERT_TRUE(audio) << audio.error().Message();
  // Header 12, odd chunk 8 + 5 + 1, format 24, data header 8: the samples begin at 58.
  EXPECT_EQ(audio->offset(), 12 + 14 + 24 + 8);
  EXPECT_EQ(audio->size(), 6);
  EXPECT_GE(audio->file(), 0);
  // The first Close gives up the descriptor, so the second finds none and reports it.
  EXPECT_FALSE(audio->Close());
  EXPECT_EQ(audio->Close().Message(), "wav: close: invalid argument");
}

TEST_F(WavTest, MissingAudioIsRecognisableAndHidesTheSystemReason) {
  Result<Audio> audio = Open((dir_ / "absent.wav").string());
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().Message(), "stt chunk: audio is missing or empty");
  // Callers can tell missing audio by the sentinel although its text is wrapped.
  EXPECT_TRUE(Is(audio.error(), ErrAudioMissing()));
}

TEST_F(WavTest, SixtyMinutesIsReadFromHeadersOnly) {
  // Sparse files: the samples are never written, and never read.
  struct Case {
    int64_t dataBytes;
    int64_t wantMs;
  };
  // 115200000 / 32 is exactly 3600000 ms; one more sample of 2 bytes rounds up to the next
  // millisecond.
  constexpr Case kCases[] = {{115'200'000, 3'600'000}, {115'200'002, 3'600'001}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dataBytes);
    std::string header = "RIFF" + le32(static_cast<uint32_t>(4 + 24 + 8 + c.dataBytes)) + "WAVE" +
                         fmt() + "data" + le32(static_cast<uint32_t>(c.dataBytes));
    std::string path = write(header);
    // Growing the file makes its size match the header; without this Open would report a truncated
    // RIFF.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + c.dataBytes)), 0);
    Result<int64_t> ms = Validate(path);
    ASSERT_TRUE(ms) << ms.error().Message();
    EXPECT_EQ(*ms, c.wantMs);
  }
}

TEST_F(WavTest, FailedChecksCloseTheFile) {
  // Stereo is refused only after the chunks are walked, so the descriptor is open by then; an
  // absent file would not exercise the closing.
  std::string bad = write(riff(fmt(2) + chunk("data", samples(4))), "bad.wav");
  int probe = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  ::close(probe);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Open(bad));
  // The lowest free descriptor is the same again: nothing leaked.
  int again = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(again, probe);
  ::close(again);
}

}  // namespace
}  // namespace zelmar::wav
