/*
 * Wraps POSIX file calls so that a failure comes back as an Error built from errno and the path. A
 * TempFile goes through Create, Write and RenameTo; fd_ tells Close whether it has work, and path_
 * tells the destructor whether a file is left to remove. For a replacement that must survive a
 * power loss, call Sync before RenameTo and SyncDir on the folder after it.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace zelmar::platform {

Error OutFile::CreateExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  fd_ = fd;
  path_ = path;
  return {};
}

Error OutFile::Write(std::string_view data) {
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
  // other 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error OutFile::Sync() {
  if (::fsync(fd_) != 0) return Error::FromErrno("fsync", path_, errno);
  return {};
}

Error OutFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, because Linux frees the descriptor even when close fails; a second
  // try could close a file another thread has just opened.
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close", path_, errno);
  return {};
}

TempFile::~TempFile() {
  Close().IgnoreError();  // the file is removed next
  if (!path_.empty()) ::unlink(path_.c_str());
}

Error TempFile::Create(const std::string& dir, std::string_view prefix, mode_t mode) {
  std::string pattern = dir + "/" + std::string(prefix) + "XXXXXX";
  // Fills in the X's in place, so `pattern` holds the real name from here on.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", pattern, errno);
  fd_ = fd;
  path_ = pattern;
  // mkostemp creates the file as 0600; fchmod sets `mode` exactly, without the umask. On failure
  // path_ is already set, so the destructor removes the file.
  if (::fchmod(fd_, mode) != 0) return Error::FromErrno("chmod", path_, errno);
  return {};
}

Error TempFile::RenameTo(const std::string& dst) {
  // A failed close stops here, leaving `dst` untouched.
  if (Error err = Close()) return err;
  if (::rename(path_.c_str(), dst.c_str()) != 0) return Error::FromErrno("rename", path_, errno);
  path_.clear();
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  // "/a" has only the root above it, so nothing is left to create first.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      if (Error err = MkdirAll(parent, mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // With "a/b/" the recursion has already made "a/b", so this mkdir fails with EEXIST and the
    // check below accepts it.
    int saved = errno;
    // Made by someone else meanwhile: fine when it is a folder.
    if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir", path, saved);
  }
  return {};
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved because close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return Error::FromErrno("fsync", dir, saved);
  return {};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::FromErrno("remove", path, ec.value());
  return {};
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Without this case "/a" would give empty text instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace zelmar::platform
