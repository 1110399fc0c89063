// A small loopback server around a media Handler, and a raw client whose
// request target goes out byte for byte.
#pragma once

#include <sys/sendfile.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <thread>

#include "media/handler.h"

namespace zelmar::media::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Serves one request per connection with the handler, on its own thread.
class Server {
 public:
  // The thread keeps a reference to `handler`, so the handler must outlive this object. Port 0
  // lets the system pick a free port, which Port() reads back from the acceptor.
  explicit Server(const Handler& handler)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, &handler] {
      for (;;) {
        tcp::socket socket(ioc_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        // The flag is read after accept returns because the destructor wakes this call with a
        // connection of its own.
        if (ec || stopping_) return;
        beast::flat_buffer buffer;
        Request req;
        http::read(socket, buffer, req, ec);
        if (ec) continue;
        serve::HttpAnswer answer = handler.ServeHTTP(req);
        if (serve::FileAnswer* file = answer.file()) {
          http::write(socket, file->head, ec);
          sendRange(socket, *file);
        } else {
          beast::write(socket, std::move(*answer.message()), ec);
        }
        // Ends the stream, which is what the read in Exchange waits for.
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~Server() {
    // Set before the connection below, so that the woken accept already sees it. The join comes
    // last, since the thread uses the members until it returns.
    stopping_ = true;
    beast::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // The file range as the shell's server sends it, on a blocking socket.
  static void sendRange(tcp::socket& socket, serve::FileAnswer& file) {
    off_t offset = static_cast<off_t>(file.offset);
    uint64_t left = file.length;
    // sendfile may send less than asked and moves `offset` on by itself, so only `left` is counted
    // down: 100000 bytes with 65536 sent leave 34464.
    while (left > 0) {
      ssize_t n = ::sendfile(socket.native_handle(), file.fd.get(), &offset, left);
      // An error or a file shorter than the range ends the loop, and the client gets a short body.
      if (n <= 0) return;
      left -= static_cast<uint64_t>(n);
    }
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  // Declared last and started in the constructor's body, when the members it uses are already
  // built.
  std::thread thread_;
};

// Everything the server sent for `request`, until it closed.
inline std::string Exchange(uint16_t port, const std::string& request) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(socket, net::buffer(request));
  std::string out;
  beast::error_code ec;
  // Reads until the server closes. The end of the stream arrives as an error in `ec`, so it is
  // expected and not looked at.
  net::read(socket, net::dynamic_buffer(out), ec);
  return out;
}

struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // Finds a header whatever its case and returns its value as sent; a missing one gives an empty
  // string. Lowering keeps the length, so a position in `lower` holds in `head` too.
  std::string header(std::string name) const {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to a whole name, so "type" does not match inside
    // "content-type".
    size_t at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 covers the line break and ": ". With "HTTP/1.1 200 OK" before "ETag: x", `at` is 15
    // and the value starts at 23.
    size_t start = at + 4 + name.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// `headers` goes in as it stands, so each line in it must end with its own "\r\n".
inline Reply Send(uint16_t port, const std::string& method, const std::string& target,
                  const std::string& headers = "") {
  std::string raw = Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                       headers + "Connection: close\r\n\r\n");
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  // "HTTP/1.1 " takes 9 characters, so the code is at 9 to 11. A shorter head leaves the status 0.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

}  // namespace zelmar::media::testing
