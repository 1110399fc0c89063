/*
 * Runs the WAV check over one table of files built in memory, some accepted and the others
 * rejected. Accepted rows compare duration, length and sample bytes, while rejected rows compare
 * the exact message. The expected duration and length are read for accepted rows alone, so the
 * zeros in rejected rows mean nothing.
 */
#include "service/wav_upload.h"

#include <gtest/gtest.h>

#include <string>

#include "service/testing/test_support.h"

namespace zelmar::service {
namespace {

using testing::Chunk;
using testing::FmtChunk;
using testing::PcmWav;
using testing::Riff;

struct WavCase {
  std::string name;
  std::string file;
  std::string_view wantError;  // empty when accepted
  int64_t wantMs;
  size_t wantSampleBytes;
};

// `n` counts bytes, not 16-bit samples, which lets a case ask for an odd length.
std::string samples(size_t n) {
  return std::string(n, '\x01');
}

TEST(ParseWavUpload, AcceptsOnlyOneNonEmptyMonoPcm16Track) {
  const std::string fmt = FmtChunk(1, 1, 16000, 16);
  std::string riffTooLong = PcmWav(samples(4));
  // Byte 4 is the low byte of the RIFF size, so the declared end moves one byte past the file.
  riffTooLong[4] = static_cast<char>(riffTooLong[4] + 1);
  // A data chunk claiming more bytes than the RIFF holds.
  std::string chunkPastEnd = Riff(fmt + "data" + std::string("\x10\x00\x00\x00", 4) + samples(4));

  // At 32 bytes per millisecond, 32000 bytes last 1000 ms and 32002 round up to 1001. The "LIST"
  // and "junk" bodies are 3 and 1 bytes long, so the data chunk is found only if their pad bytes
  // are skipped.
  const WavCase cases[] = {
      {"plain", PcmWav(samples(32000)), "", 1000, 32000},
      {"rounded up", PcmWav(samples(32002)), "", 1001, 32002},
      {"other chunks and a pad byte",
       Riff(Chunk("LIST", "odd") + fmt + Chunk("junk", "x") + Chunk("data", samples(64))), "", 2,
       64},
      {"bytes after the RIFF end", PcmWav(samples(32)) + "trailing", "", 1, 32},
      {"not RIFF", "RIFX" + PcmWav(samples(4)).substr(4), "Audio is not a WAV file", 0, 0},
      {"too short", "RIFF", "Audio is not a WAV file", 0, 0},
      {"RIFF size beyond the file", riffTooLong, "Audio file is truncated", 0, 0},
      {"chunk beyond the RIFF end", chunkPastEnd, "Audio file is truncated", 0, 0},
      {"stereo", Riff(FmtChunk(1, 2, 16000, 16) + Chunk("data", samples(8))),
       "Audio must be 16 kHz mono 16-bit PCM", 0, 0},
      {"44.1 kHz", Riff(FmtChunk(1, 1, 44100, 16) + Chunk("data", samples(8))),
       "Audio must be 16 kHz mono 16-bit PCM", 0, 0},
      {"float", Riff(FmtChunk(3, 1, 16000, 32) + Chunk("data", samples(8))),
       "Audio must be 16 kHz mono 16-bit PCM", 0, 0},
      {"short fmt", Riff(Chunk("fmt ", "12345678") + Chunk("data", samples(8))),
       "Audio must be 16 kHz mono 16-bit PCM", 0, 0},
      {"no fmt", Riff(Chunk("data", samples(8))), "Audio must be 16 kHz mono 16-bit PCM", 0, 0},
      {"later fmt decides", Riff(fmt + FmtChunk(1, 2, 16000, 16) + Chunk("data", samples(8))),
       "Audio must be 16 kHz mono 16-bit PCM", 0, 0},
      {"empty data", PcmWav(""), "Audio has no samples", 0, 0},
      {"no data", Riff(fmt), "Audio has no samples", 0, 0},
      {"odd data", PcmWav(samples(32001)), "Audio ends inside a sample", 0, 0},
      {"two data chunks", Riff(fmt + Chunk("data", samples(4)) + Chunk("data", samples(4))),
       "Audio has more than one data chunk", 0, 0},
  };
  for (const WavCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Samples points into c.file, which the table keeps alive; a temporary string here would leave
    // it dangling.
    Result<PcmAudio> audio = ParseWavUpload(c.file);
    if (!c.wantError.empty()) {
      // A failed ASSERT leaves the whole test, so later rows do not run.
      ASSERT_FALSE(audio);
      EXPECT_EQ(audio.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(audio) << audio.error().Message();
    EXPECT_EQ(audio->DurationMs, c.wantMs);
    EXPECT_EQ(audio->Samples.size(), c.wantSampleBytes);
    EXPECT_EQ(audio->Samples, samples(c.wantSampleBytes));
  }
}

}  // namespace
}  // namespace zelmar::service
