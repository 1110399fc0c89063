// A Beast body that sends a byte range of an open file descriptor, which it
// owns and closes.
#pragma once

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

namespace zelmar::media::internal {

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so one descriptor is
// closed once; declaring the moves also rules out copying.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct FdBody {
  struct value_type {
    // Shared so that the message stays copyable where Beast copies it.
    std::shared_ptr<UniqueFd> fd;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // Beast takes the payload size from here, so length must be known before the first read.
  static uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    static constexpr size_t kChunk = 256 * 1024;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body), pos_(body.offset), remain_(body.length) {}

    void init(boost::beast::error_code& ec) {
      buf_ = std::make_unique<char[]>(kChunk);
      ec = {};
    }

    // Yields the next chunk and whether more follows. If reads come back full, 600 KiB goes out as
    // 256, 256 and 88 KiB, with true, true and false. The buffer is reused, so a returned chunk
    // holds only until the next call.
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      size_t want = remain_ < kChunk ? static_cast<size_t>(remain_) : kChunk;
      ssize_t n;
      do {
        // pread leaves the descriptor's own position alone, so message copies sharing it do not
        // disturb each other. It may return less than asked; the counters advance by what was
        // read.
        n = ::pread(body_.fd->get(), buf_.get(), want, static_cast<off_t>(pos_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        // The file shrank after its size was announced.
        ec = boost::beast::error_code(EIO, boost::system::system_category());
        return boost::none;
      }
      pos_ += static_cast<uint64_t>(n);
      remain_ -= static_cast<uint64_t>(n);
      return std::make_pair(const_buffers_type(buf_.get(), static_cast<size_t>(n)), remain_ > 0);
    }

   private:
    // A reference, so the body must outlive the writer.
    const value_type& body_;
    uint64_t pos_;
    uint64_t remain_;
    std::unique_ptr<char[]> buf_;
  };
};

}  // namespace zelmar::media::internal
