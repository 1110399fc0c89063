/*
 * Decides whether a file is usable speech audio by walking its RIFF chunks, and hands back the
 * open descriptor with the place of the samples. Open turns a path into a descriptor and passes it
 * to check, which reads by absolute offset and so never depends on the file position. On success
 * the descriptor belongs to the returned Audio, which closes it on Close, destruction or
 * assignment. Validate takes the same path, keeps only the sample length and turns it into
 * milliseconds.
 */
#include "wav/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace zelmar::wav {

namespace {

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would reach
  // the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly `n` bytes at `offset`; a short read is an unexpected end.
Error readAt(int fd, int64_t offset, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r =
        ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", "", errno);
    }
    if (r == 0) return Error::New("unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return {};
}

Error missing() {
  return Errorf("stt chunk: %w", ErrAudioMissing());
}

// The check itself; the caller closes `fd` when it fails.
Result<Audio> check(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(Errorf("stt chunk: stat audio: %w", Error::FromErrno("stat", "", errno)));
  }
  const int64_t fileSize = st.st_size;
  if (fileSize == 0) return Fail(missing());

  unsigned char header[12];
  if (readAt(fd, 0, header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "WAVE", 4) != 0) {
    return Fail(Error::New("stt chunk: expected RIFF WAV"));
  }
  const int64_t riffSize = le32(header + 4);
  // The size field leaves out the first 8 bytes: with 64 sample bytes it is 4 + 24 + 8 + 64 = 100,
  // so the file must hold 108. Bytes past that are ignored; a size under 4 has no room for "WAVE".
  const int64_t riffEnd = riffSize + 8;
  if (fileSize < riffEnd || riffEnd < 12) return Fail(Error::New("stt chunk: truncated RIFF"));

  bool formatOK = false;
  bool haveData = false;
  int64_t dataOffset = 0;
  int64_t dataSize = 0;
  for (int64_t off = 12; off + 8 <= riffEnd;) {
    unsigned char chunk[8];
    if (Error err = readAt(fd, off, chunk, sizeof chunk)) {
      return Fail(Errorf("stt chunk: WAV header: %w", err));
    }
    const int64_t size = le32(chunk + 4);
    // Same as requiring off + 8 + size <= riffEnd. With riffSize 100 and a chunk at 36, at most 64
    // bytes fit.
    if (size > riffSize - off) return Fail(Error::New("stt chunk: truncated WAV chunk"));
    if (std::memcmp(chunk, "data", 4) == 0) {
      // An empty data chunk may be followed by another, which replaces it; after a non-empty one
      // even an empty second is refused.
      if (haveData && dataSize != 0) {
        return Fail(Error::New("stt chunk: multiple WAV data chunks unsupported"));
      }
      haveData = true;
      dataOffset = off + 8;
      dataSize = size;
    } else if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return Fail(Error::New("stt chunk: short WAV format"));
      unsigned char fmt[16];
      if (Error err = readAt(fd, off + 8, fmt, sizeof fmt)) return Fail(err);
      formatOK = le16(fmt) == 1 && le16(fmt + 2) == 1 && le32(fmt + 4) == 16000 &&
                 le32(fmt + 8) == 32000 && le16(fmt + 12) == 2 && le16(fmt + 14) == 16;
    }
    // An odd size is followed by a pad byte it does not count: size 5 moves on by 14.
    off += 8 + size + (size & 1);
  }
  if (!formatOK) {
    return Fail(Error::New("stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio"));
  }
  if (!haveData || dataSize == 0) return Fail(missing());
  if (dataSize % 2 != 0) return Fail(Error::New("stt chunk: incomplete PCM sample"));
  return Audio(fd, dataOffset, dataSize);
}

}  // namespace

const Error& ErrAudioMissing() {
  static const Error err = Error::New("audio is missing or empty");
  return err;
}

Audio::Audio(Audio&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), size_(other.size_) {}

Audio& Audio::operator=(Audio&& other) noexcept {
  if (this != &other) {
    // A read-only descriptor: closing it cannot lose data.
    Close().IgnoreError();
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    size_ = other.size_;
  }
  return *this;
}

Audio::~Audio() {
  Close().IgnoreError();  // read-only, as above
}

Error Audio::Close() {
  if (fd_ < 0) return Error::New("wav: close: invalid argument");
  // fd_ is cleared before closing, so the destructor does not repeat a close that failed.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close", "", errno);
  return {};
}

Result<Audio> Open(std::string_view path) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  // The system's reason is left out: the caller only needs to know there is
  // no usable audio.
  if (fd < 0) return Fail(missing());
  Result<Audio> audio = check(fd);
  // A failed check built no Audio to own the descriptor, so it is closed here.
  if (!audio) ::close(fd);
  return audio;
}

Result<int64_t> Validate(std::string_view path) {
  Result<Audio> audio = Open(path);
  if (!audio) return Fail(audio.error());
  const int64_t size = audio->size();
  audio->Close().IgnoreError();  // read-only: the size is all it gave
  // 2 bytes give 33 / 32 = 1 ms, 64 bytes give 95 / 32 = 2 ms.
  return (size + kBytesPerMs - 1) / kBytesPerMs;
}

}  // namespace zelmar::wav
