// Differential fuzzing of the upload readers against the client's own:
// the in-memory WAV check must accept exactly what the client's file check
// accepts, with the same sample data, and the upload's Base64 reading must
// agree with the shared decoder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "service/audio_base64.h"
#include "service/wav_upload.h"
#include "wav/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  static const int fd = ::memfd_create("upload-fuzz", 0);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  zelmar::Result<zelmar::wav::Audio> file =
      zelmar::wav::Open("/proc/self/fd/" + std::to_string(fd));
  zelmar::Result<zelmar::service::PcmAudio> upload = zelmar::service::ParseWavUpload(bytes);
  if (file.has_value() != upload.has_value()) std::abort();
  if (upload) {
    if (upload->Samples.data() != bytes.data() + file->offset()) std::abort();
    if (static_cast<int64_t>(upload->Samples.size()) != file->size()) std::abort();
  }

  zelmar::Result<std::string> shared = zelmar::Base64Decode(bytes);
  zelmar::Result<std::string> blocks = zelmar::service::DecodeAudioBase64(bytes);
  if (shared.has_value() != blocks.has_value()) std::abort();
  if (shared && *shared != *blocks) std::abort();
  return 0;
}
