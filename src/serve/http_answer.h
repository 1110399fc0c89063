// The HTTP types through which handlers mounted under a path prefix (the
// media handler) answer requests of the shell's loopback server. Header
// only: a handler links them (zelmar_serve) without the server.
#pragma once

#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

namespace zelmar::serve {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// An open file descriptor shared by its copies and closed with the last one.
class SharedFd {
 public:
  SharedFd() = default;
  explicit SharedFd(int fd)  // takes ownership
      : fd_(new int(fd), [](const int* p) {
          if (*p >= 0) ::close(*p);
          delete p;
        }) {}
  int get() const { return fd_ ? *fd_ : -1; }

 private:
  std::shared_ptr<const int> fd_;
};

// An answer whose body is a byte range of an open file: the server writes
// `head`, which must announce `length` as its Content-Length, and then sends
// the range straight from the descriptor (sendfile), so the bytes never pass
// through a buffer of ours.
struct FileAnswer {
  boost::beast::http::response<boost::beast::http::empty_body> head;
  SharedFd fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What a handler answers: a whole message, or a file range.
class HttpAnswer {
 public:
  HttpAnswer(boost::beast::http::message_generator m)  // NOLINT: implicit on purpose
      : v_(std::move(m)) {}
  template <class Body>
  HttpAnswer(boost::beast::http::response<Body>&& r)  // NOLINT: implicit on purpose
      : v_(boost::beast::http::message_generator(std::move(r))) {}
  HttpAnswer(FileAnswer f) : v_(std::move(f)) {}  // NOLINT: implicit on purpose

  FileAnswer* file() { return std::get_if<FileAnswer>(&v_); }
  boost::beast::http::message_generator* message() {
    return std::get_if<boost::beast::http::message_generator>(&v_);
  }

 private:
  std::variant<boost::beast::http::message_generator, FileAnswer> v_;
};

// Answers one request that passed the access checks. Called on the server's
// I/O threads, several at once.
using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

}  // namespace zelmar::serve
