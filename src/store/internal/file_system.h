// The file operations the persist protocol and the load go through.
//
// Production code uses RealFileSystem(); tests put a FileSystem in front of
// it that fails chosen operations, because permission bits stop nothing for
// root and some failures (a full disk, a failing flush) cannot be made with
// real folders.
//
// Thread safety: RealFileSystem() may be used from any thread.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::store::internal {

// An open temporary file.
struct TempFile {
  int fd = -1;
  std::string path;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates `dir` and its missing parents with `mode`.
  virtual Error MkdirAll(const std::string& dir, mode_t mode) = 0;
  // Creates and opens a new file `dir`/`prefix`<random> with permissions 0600.
  virtual Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) = 0;
  // Writes all of `data`.
  virtual Error Write(const TempFile& file, std::string_view data) = 0;
  // Writes all of `pieces`, one after another: the file's bytes are those of
  // one Write of their concatenation, which is what this does unless a file
  // system writes them without joining them first.
  virtual Error WritePieces(const TempFile& file, std::span<const std::string_view> pieces);
  // Flushes the file to stable storage.
  virtual Error Sync(const TempFile& file) = 0;
  virtual Error Close(const TempFile& file) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Flushes the folder's entries, so that a rename or removal in it survives
  // a crash of the machine.
  virtual Error SyncDir(const std::string& dir) = 0;
  // Removes one file; a missing file matches ErrNotExist().
  virtual Error Remove(const std::string& path) = 0;
  // The whole file; a missing file matches ErrNotExist().
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
};

FileSystem& RealFileSystem();

}  // namespace zelmar::store::internal
