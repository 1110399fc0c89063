/*
 * Creates files that must not exist yet, writes them through a raw descriptor and builds folder
 * trees, with failed system calls returned as an Error naming the operation and path.
 * CreateExclusive has to succeed before WriteAll, since both rely on the descriptor it stores.
 */
#include "ffmpegsetup/internal/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelmar::ffmpegsetup::internal {

Error outFile::CreateExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  fd_ = fd;
  path_ = path;
  return {};
}

Error outFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write", path_, errno);
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error outFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so a second Close does nothing and cannot hit a reused descriptor
  // number.
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close", path_, errno);
  return {};
}

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    if (!parent.empty()) {
      if (Error err = mkdirAll(parent, mode)) return err;
    }
  }
  // Another process may create the folder after the stat above, hence EEXIST counts as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::FromErrno("mkdir", path, errno);
  }
  return {};
}

}  // namespace zelmar::ffmpegsetup::internal
