#include "store/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "store/internal/file_system.h"

namespace zelmar::store {
namespace {

constexpr std::string_view kLockFolder = ".locks";

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Result<int> openLockFile(const std::string& path) {
  if (Error err = internal::RealFileSystem().MkdirAll(folderOf(path), 0755)) {
    return Fail(Errorf("store: locking %s: %w", path, err));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(Errorf("store: locking %s: %w", path, Error::FromErrno("open", path, errno)));
  return fd;
}

// Locks `fd` without waiting: true when held, false when another holds it.
Result<bool> tryLock(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return Fail(Errorf("store: locking %s: %w", path, Error::FromErrno("flock", path, errno)));
  }
}

}  // namespace

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  Release();
}

void FolderLock::Release() {
  // Closing the only descriptor of the open file lets the lock go.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<FolderLock> FolderLock::Acquire(const Context& ctx, const std::string& path) {
  Result<int> fd = openLockFile(path);
  if (!fd) return Fail(fd.error());
  FolderLock lock(*fd);
  // flock cannot be interrupted by a context, so the wait polls; holders
  // of the commit lock keep it for one write of the project files, so the
  // first steps are short.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    Result<bool> held = tryLock(lock.fd_, path);
    if (!held) return Fail(held.error());
    if (*held) return lock;
    if (ctx.WaitFor(pause)) return Fail(ctx.Err());
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<FolderLock> FolderLock::TryAcquire(const std::string& path) {
  Result<int> fd = openLockFile(path);
  if (!fd) return Fail(fd.error());
  FolderLock lock(*fd);
  Result<bool> held = tryLock(lock.fd_, path);
  if (!held) return Fail(held.error());
  if (!*held) return FolderLock();
  return lock;
}

std::string CommitLockPath(const std::string& folder) {
  return folder + "/" + std::string(kLockFolder) + "/commit";
}

std::string ClipLockPath(const std::string& folder, int64_t index) {
  return folder + "/" + std::string(kLockFolder) + "/clip-" + std::to_string(index);
}

}  // namespace zelmar::store
