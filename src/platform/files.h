// Files written through their own descriptor, and folder helpers: the
// temporary files of downloads and caches, and the exclusively created
// files of the installation.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::platform {

// A file written through a descriptor; closed when the value goes, and
// kept. One thread at a time.
class OutFile {
 public:
  OutFile() = default;
  // Writers that need to know how the close went call Close themselves.
  ~OutFile() { Close().IgnoreError(); }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Creates `path`, which must not exist (nor be a symbolic link),
  // write-only with `mode`.
  Error CreateExclusive(const std::string& path, mode_t mode);
  // Writes all of `data`.
  Error Write(std::string_view data);
  // Flushes the content to stable storage.
  Error Sync();
  // Closes the file; success when nothing is open.
  Error Close();

  const std::string& path() const { return path_; }

 protected:
  int fd_ = -1;
  std::string path_;
};

// A new file `dir`/`prefix` plus a random suffix, open for writing. The
// file is removed when the value goes, unless RenameTo moved it or Release
// kept it. One thread at a time.
class TempFile : public OutFile {
 public:
  TempFile() = default;
  ~TempFile();

  Error Create(const std::string& dir, std::string_view prefix, mode_t mode);
  // Closes the file if open, then renames it to `dst`; afterwards the file
  // is no longer this value's to remove.
  Error RenameTo(const std::string& dst);
  // Keeps the file: it is no longer removed when the value goes.
  void Release() { path_.clear(); }
};

// Creates `path` and its missing parents with `mode`; success when it is a
// folder already.
Error MkdirAll(const std::string& path, mode_t mode);

// Flushes a folder's entries (a rename inside it) to stable storage.
Error SyncDir(const std::string& dir);

// Removes `path` and everything below it; success when it does not exist.
Error RemoveAll(const std::string& path);

// The folder part of `path` ("." when it has none).
std::string DirOf(const std::string& path);

}  // namespace zelmar::platform
