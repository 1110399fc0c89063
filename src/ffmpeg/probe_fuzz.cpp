// Feeds arbitrary bytes to the reader of ffprobe's JSON output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ffmpeg/tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zelmar::ffmpeg::parseProbeOutput(text).IgnoreError();
  (void)zelmar::ffmpeg::parseRational(text);
  return 0;
}
