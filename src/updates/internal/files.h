// File helpers of the update cache and the engine: temporary files that are
// removed on every way out unless renamed into place.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::updates::internal {

// A new file `dir`/`prefix` plus a random suffix, open for writing. The
// file is removed when the value goes, unless RenameTo moved it.
// One thread at a time.
class tempFile {
 public:
  tempFile() = default;
  ~tempFile();
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  [[nodiscard]] Error Create(const std::string& dir, std::string_view prefix, mode_t mode);
  [[nodiscard]] Error Write(std::string_view data);
  // Flushes the content to stable storage.
  [[nodiscard]] Error Sync();
  [[nodiscard]] Error Close();
  // Closes the file if open, then renames it to `dst`; afterwards the file
  // is no longer this value's to remove.
  [[nodiscard]] Error RenameTo(const std::string& dst);
  // Keeps the file: it is no longer removed when the value goes.
  void Release() { path_.clear(); }

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates `path` and its missing parents with `mode`.
[[nodiscard]] Error mkdirAll(const std::string& path, mode_t mode);

// Flushes a folder's entries (a rename inside it) to stable storage.
[[nodiscard]] Error syncDir(const std::string& dir);

// Removes `path` and everything below it; success when it does not exist.
[[nodiscard]] Error removeAll(const std::string& path);

// The folder part of `path` ("." when it has none).
std::string dirOf(const std::string& path);

}  // namespace zelmar::updates::internal
