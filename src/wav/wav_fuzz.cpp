// Feeds arbitrary bytes to the WAV check through a memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wav/wav.h"

// Opens each input by path through one reused memory file, emptied first so nothing of a longer
// earlier input remains, and aborts if an accepted range is empty, odd, outside the input or
// before byte 20 (12 + 8 header bytes).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("wav-fuzz", 0);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  zelmar::Result<zelmar::wav::Audio> audio = zelmar::wav::Open(path);
  if (audio) {
    if (audio->size() <= 0 || audio->size() % 2 != 0 || audio->offset() < 20 ||
        audio->offset() + audio->size() > static_cast<int64_t>(size)) {
      std::abort();
    }
  }
  return 0;
}
