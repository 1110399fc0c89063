/*
 * Walks the chunks of an in-memory RIFF file once, noting whether the latest format chunk fits and
 * where the samples lie. Whether both were found is judged after the walk, so the two may come in
 * either order. The result is a view into the caller's bytes, which must outlive it.
 */
#include "service/wav_upload.h"

#include <optional>

namespace zelmar::service {

namespace {

uint16_t le16(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(b[at + i])); };
  return static_cast<uint16_t>(u(0) | (u(1) << 8));
}

uint32_t le32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}

}  // namespace

Result<PcmAudio> ParseWavUpload(std::string_view file) {
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") {
    return Fail(Error::New("Audio is not a WAV file"));
  }
  // The sum is 64-bit, so a size field near 2^32 cannot wrap. A field of 40 puts the end at 48.
  uint64_t riffEnd = uint64_t{le32(file, 4)} + 8;
  if (riffEnd > file.size() || riffEnd < 12) return Fail(Error::New("Audio file is truncated"));

  bool formatOK = false;
  std::optional<std::string_view> data;
  uint64_t at = 12;
  while (at + 8 <= riffEnd) {
    std::string_view id = file.substr(at, 4);
    uint64_t size = le32(file, at + 4);
    if (size > riffEnd - at - 8) return Fail(Error::New("Audio file is truncated"));
    uint64_t body = at + 8;
    if (id == "data") {
      // An empty data chunk may be replaced by a later one; after a non-empty one, even an empty
      // chunk is an error.
      if (data && !data->empty()) return Fail(Error::New("Audio has more than one data chunk"));
      data = file.substr(body, size);
    } else if (id == "fmt ") {
      if (size < 16) return Fail(Error::New("Audio must be 16 kHz mono 16-bit PCM"));
      // A later "fmt " chunk decides anew, as the client's check does.
      formatOK = le16(file, body) == 1 && le16(file, body + 2) == 1 &&
                 le32(file, body + 4) == kSampleRate && le32(file, body + 8) == 32000 &&
                 le16(file, body + 12) == 2 && le16(file, body + 14) == 16;
    }
    // Chunks start on even offsets: a 3-byte body advances by 4.
    at = body + size + (size & 1);
  }
  if (!formatOK) return Fail(Error::New("Audio must be 16 kHz mono 16-bit PCM"));
  if (!data || data->empty()) return Fail(Error::New("Audio has no samples"));
  if (data->size() % 2 != 0) return Fail(Error::New("Audio ends inside a sample"));
  auto bytes = static_cast<int64_t>(data->size());
  // Adding 31 before dividing rounds up: 32002 bytes give 32033 / 32 = 1001 ms.
  return PcmAudio{*data, (bytes + kPcmBytesPerMs - 1) / kPcmBytesPerMs};
}

}  // namespace zelmar::service
