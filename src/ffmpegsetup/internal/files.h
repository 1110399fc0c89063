// Small file helpers of the installation: exclusive creation and folder trees.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::ffmpegsetup::internal {

// A file written through a descriptor; closed on destruction.
class outFile {
 public:
  outFile() = default;
  ~outFile() { (void)Close(); }
  outFile(const outFile&) = delete;
  outFile& operator=(const outFile&) = delete;

  // Creates `path`, which must not exist, write-only with `mode`.
  [[nodiscard]] Error CreateExclusive(const std::string& path, mode_t mode);
  [[nodiscard]] Error WriteAll(std::string_view data);
  // Closes the file; success when nothing is open.
  [[nodiscard]] Error Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates `path` and its missing parents with `mode`.
[[nodiscard]] Error mkdirAll(const std::string& path, mode_t mode);

}  // namespace zelmar::ffmpegsetup::internal
