// The check of an uploaded WAV file held in memory: a RIFF/WAVE file of
// 16 kHz mono 16-bit PCM with exactly one non-empty data chunk, the same
// layout the client checks before it sends. Other chunks are skipped.
//
// Thread safety: stateless.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zelmar::service {

inline constexpr int64_t kSampleRate = 16000;
// Sample bytes per millisecond of audio.
inline constexpr int64_t kPcmBytesPerMs = 32;

struct PcmAudio {
  std::string_view Samples;  // little-endian 16-bit samples, inside the file's bytes
  int64_t DurationMs = 0;    // rounded up to whole milliseconds
};

// The sample data of `file`. Errors, meant for the user: "Audio is not a
// WAV file", "Audio file is truncated", "Audio must be 16 kHz mono 16-bit
// PCM", "Audio has more than one data chunk", "Audio has no samples",
// "Audio ends inside a sample".
Result<PcmAudio> ParseWavUpload(std::string_view file);

}  // namespace zelmar::service
