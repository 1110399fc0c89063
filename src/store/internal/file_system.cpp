/*
 * Carries out the store's file operations with plain POSIX calls and supplies the fallback for
 * writing pieces. CreateTemp hands out a descriptor with its path, and Write, WritePieces, Sync
 * and Close work on that pair. A failed write or sync leaves the descriptor open, so the caller
 * still has to close it. Failed system calls come back as errors built from errno with the
 * operation and path.
 */
#include "store/internal/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/random.h"
#include "platform/files.h"

namespace zelmar::store::internal {
namespace {

class Real final : public FileSystem {
 public:
  Error MkdirAll(const std::string& dir, mode_t mode) override {
    return platform::MkdirAll(dir, mode);
  }

  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    // A name that is already taken gets a new suffix. Any other open error returns at once,
    // because another name would not cure it.
    for (int attempt = 0; attempt < 100; ++attempt) {
      Result<std::string> suffix = RandomHex(8);
      if (!suffix) return Fail(suffix.error());
      std::string path = dir + "/" + std::string(prefix) + *suffix;
      // O_EXCL makes open fail on an existing name, so two writers never end up sharing one
      // temporary file.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return TempFile{fd, path};
      if (errno != EEXIST) return Fail(Error::FromErrno("open", path, errno));
    }
    return Fail(Error::FromErrno("open", dir + "/" + std::string(prefix) + "*", EEXIST));
  }

  Error Write(const TempFile& file, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(file.fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("write", file.path, errno);
      }
      // write may take fewer bytes than asked: if 4 of 10 go out, the next turn sends the
      // remaining 6.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One writev for many pieces: a large file's pieces are not copied into
  // one buffer first.
  Error WritePieces(const TempFile& file, std::span<const std::string_view> pieces) override {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view p : pieces) {
      // The cast is needed because iov_base is not const; writev only reads from it.
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    size_t at = 0;
    while (at < iov.size()) {
      // writev refuses more than IOV_MAX entries in one call, so longer lists go out in batches.
      const int count = static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX));
      ssize_t n = ::writev(file.fd, iov.data() + at, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("write", file.path, errno);
      }
      // A short write ends inside a piece: go on from there.
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        // With pieces of 5 and 7 bytes and 8 written, the first is used up and the second moves on
        // by 3, leaving 4 bytes for the next writev.
        iovec& v = iov[at];
        if (left < v.iov_len) {
          v.iov_base = static_cast<char*>(v.iov_base) + left;
          v.iov_len -= left;
          break;
        }
        left -= v.iov_len;
        ++at;
      }
    }
    return {};
  }

  Error Sync(const TempFile& file) override {
    if (::fsync(file.fd) != 0) return Error::FromErrno("sync", file.path, errno);
    return {};
  }

  Error Close(const TempFile& file) override {
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    if (::close(file.fd) != 0 && errno != EINTR) return Error::FromErrno("close", file.path, errno);
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Error::FromErrno("rename " + from, to, errno);
    }
    return {};
  }

  Error SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open", dir, errno);
    int rc = ::fsync(fd);
    // close may overwrite errno, so the result of fsync is kept before it.
    int saved = errno;
    ::close(fd);
    if (rc != 0) return Error::FromErrno("sync", dir, saved);
    return {};
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove", path, errno);
    return {};
  }

  Result<std::string> ReadFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd);
        return Fail(Error::FromErrno("read", path, saved));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
};

}  // namespace

// Joins the pieces and makes a single Write call, so a derived class that overrides only Write
// sees them as one operation.
Error FileSystem::WritePieces(const TempFile& file, std::span<const std::string_view> pieces) {
  size_t bytes = 0;
  for (std::string_view p : pieces) bytes += p.size();
  std::string joined;
  joined.reserve(bytes);
  for (std::string_view p : pieces) joined += p;
  return Write(file, joined);
}

FileSystem& RealFileSystem() {
  static Real real;
  return real;
}

}  // namespace zelmar::store::internal
