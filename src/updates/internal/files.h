// File helpers of the update cache and the engine: the platform's, under
// the names this package uses. Temporary files are removed on every way out
// unless renamed into place.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace zelmar::updates::internal {

using tempFile = platform::TempFile;

inline Error mkdirAll(const std::string& path, mode_t mode) {
  return platform::MkdirAll(path, mode);
}
inline Error syncDir(const std::string& dir) {
  return platform::SyncDir(dir);
}
inline Error removeAll(const std::string& path) {
  return platform::RemoveAll(path);
}
inline std::string dirOf(const std::string& path) {
  return platform::DirOf(path);
}

}  // namespace zelmar::updates::internal
