// The check of the audio handed to the speech service: a RIFF/WAVE file of
// 16 kHz mono 16-bit PCM with exactly one non-empty data chunk. Only the
// 12-byte header, the chunk headers and 16 bytes of "fmt " are read, never
// the samples.
//
// Thread safety: the functions hold no state; an Audio belongs to one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zelmar::wav {

// "audio is missing or empty": a file that cannot be opened, is empty or has
// no sample data. Failures of Open wrap it as "stt chunk: %w".
const Error& ErrAudioMissing();

// Sample data bytes per millisecond: 16000 samples of 2 bytes per second.
inline constexpr int64_t kBytesPerMs = 32;

// An accepted WAV file, left open by Open.
class Audio {
 public:
  Audio() = default;
  Audio(int fd, int64_t offset, int64_t size) : fd_(fd), offset_(offset), size_(size) {}
  Audio(Audio&& other) noexcept;
  Audio& operator=(Audio&& other) noexcept;
  Audio(const Audio&) = delete;
  Audio& operator=(const Audio&) = delete;
  ~Audio();

  // The open file descriptor, or -1.
  int file() const { return fd_; }
  // Byte offset of the sample data in the file.
  int64_t offset() const { return offset_; }
  // Length of the sample data in bytes.
  int64_t size() const { return size_; }

  // Closes the file; "wav: close: invalid argument" when there is none.
  Error Close();

 private:
  int fd_ = -1;
  int64_t offset_ = 0;
  int64_t size_ = 0;
};

// Checks the file at `path` and returns it open. Every failure closes it and
// begins with "stt chunk: ".
Result<Audio> Open(std::string_view path);

// Open, close again, and the duration in whole milliseconds, rounded up.
Result<int64_t> Validate(std::string_view path);

}  // namespace zelmar::wav
