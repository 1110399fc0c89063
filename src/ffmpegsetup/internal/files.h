// File helpers of the installation, exclusive creation and folder trees: the
// platform's, under the names this package uses.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace zelmar::ffmpegsetup::internal {

// A file written through a descriptor; closed on destruction, and kept.
class outFile : public platform::OutFile {
 public:
  Error WriteAll(std::string_view data) { return Write(data); }
};

inline Error mkdirAll(const std::string& path, mode_t mode) {
  return platform::MkdirAll(path, mode);
}

}  // namespace zelmar::ffmpegsetup::internal
