/*
 * Streams a file as one JSON object with its bytes in base64. Open hands back a stream that owns
 * the descriptor. Read drains pending_ and calls refill when it is empty. Refill moves through the
 * opening text, the file pieces and the closing text, replacing pending_ each time, so it must run
 * only once pending_ is fully handed out.
 */
#include "apiclient/internal/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelmar::apiclient::internal {

namespace {
// Read size: a multiple of 3, so each piece encodes without carry-over.
constexpr size_t kChunkBytes = 3 * 16 * 1024;
}  // namespace

Result<std::unique_ptr<UploadStream>> UploadStream::Open(std::string_view path, int64_t maxBytes) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", p, errno));
  return std::unique_ptr<UploadStream>(new UploadStream(fd, maxBytes));
}

UploadStream::UploadStream(int fd, int64_t maxBytes)
    : fd_(fd), remaining_(maxBytes), chunk_(kChunkBytes) {}

UploadStream::~UploadStream() {
  ::close(fd_);
}

Error UploadStream::refill() {
  pending_.clear();
  pendingAt_ = 0;
  switch (phase_) {
    case Phase::kHead:
      pending_ = R"({"audioBase64":")";
      phase_ = Phase::kFile;
      return {};
    case Phase::kFile: {
      ssize_t n = 0;
      if (remaining_ > 0) {
        // The minimum is taken in 64 bits before narrowing: with 100000 bytes left it is 49152,
        // later 1696.
        size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, kChunkBytes));
        do {
          n = ::read(fd_, chunk_.data(), want);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
          return Errorf("apiclient: reading audio: %w", Error::FromErrno("read", "", errno));
      }
      // n is also 0 when remaining_ has run out, so the limit and the end of the file close the
      // JSON alike.
      if (n == 0) {
        encoder_.Finish(pending_);
        pending_ += "\"}";
        phase_ = Phase::kDone;
        return {};
      }
      remaining_ -= n;
      encoder_.Write(std::string_view(chunk_.data(), static_cast<size_t>(n)), pending_);
      return {};
    }
    case Phase::kDone:
      return {};
  }
  return {};
}

Result<size_t> UploadStream::Read(std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    if (pendingAt_ == pending_.size()) {
      if (phase_ == Phase::kDone) break;
      if (Error err = refill()) return Fail(err);
      // A refill may add no bytes, so the loop tests pending_ again.
      continue;
    }
    size_t n = std::min(buf.size() - filled, pending_.size() - pendingAt_);
    std::copy_n(pending_.data() + pendingAt_, n, buf.data() + filled);
    pendingAt_ += n;
    filled += n;
  }
  return filled;
}

}  // namespace zelmar::apiclient::internal
