// Fuzzes the extraction of the managed pair from a downloaded zip: whatever
// the archive holds, nothing but ffmpeg and ffprobe may appear, and only
// inside the destination folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ffmpegsetup/internal/archive.h"

namespace {

// One folder per process, made on the first call and shared by later inputs. mkdtemp overwrites
// the X's in place, so pattern holds the real name afterwards.
const std::string& workDir() {
  static const std::string dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zelmar-zipfuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string archive = workDir() + "/archive.zip";
  const std::string dest = workDir() + "/bin";
  {
    // The inner scope closes the stream, so the bytes are flushed before extractPair opens the
    // archive.
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  zelmar::Error err = zelmar::ffmpegsetup::internal::extractPair(archive, dest, "linux");
  std::error_code ec;
  // An entry such as "../x" that climbed one level out of bin would show up here.
  for (const auto& entry : fs::directory_iterator(workDir(), ec)) {
    std::string name = entry.path().filename().string();
    if (name != "archive.zip" && name != "bin") std::abort();
  }
  if (fs::exists(dest, ec)) {
    for (const auto& entry : fs::directory_iterator(dest, ec)) {
      std::string name = entry.path().filename().string();
      if (name != "ffmpeg" && name != "ffprobe") std::abort();
      // is_regular_file follows links, so a link to a regular file needs the second test.
      if (!entry.is_regular_file() || entry.is_symlink()) std::abort();
      if (entry.file_size() > 104857601) std::abort();
    }
  }
  if (!err && !(fs::exists(dest + "/ffmpeg") && fs::exists(dest + "/ffprobe"))) std::abort();
  // Leftover tools would otherwise satisfy the both-exist check for a later input.
  fs::remove_all(dest, ec);
  return 0;
}
