// Test support: a small scripted HTTP/1.1 server on 127.0.0.1. Each path
// answers with its Reply: status, body, whether a length is declared, and
// how slowly the body goes out. Test code only.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelmar::ffmpegsetup::testing {

struct Reply {
  int Status = 200;
  std::string Reason = "OK";
  std::string Body = {};
  bool DeclareLength = true;  // without it the body ends when the connection closes
  size_t ChunkBytes = 0;      // 0 sends the body at once
  std::chrono::milliseconds ChunkDelay{0};
  std::string Location = {};  // sent as a Location header when set
  // Replaces Body with this many generated zero bytes, sent without holding
  // them in memory.
  size_t ZeroBytes = 0;
};

class TestServer {
 public:
  TestServer()
      : acceptor_(io_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    stop_ = true;
    // Wake the blocking accept with one last connection.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    acceptThread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void Serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  int Hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  // The Accept header of the last request.
  std::string LastAccept() const {
    std::lock_guard lock(mu_);
    return lastAccept_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stop_) return;
      if (ec) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }

  void handle(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    std::string path(request.target());
    Reply reply;
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      lastAccept_ = std::string(request[http::field::accept]);
      auto it = replies_.find(path);
      if (it == replies_.end()) {
        reply = Reply{.Status = 404, .Reason = "Not Found", .Body = "no such file\n"};
      } else {
        reply = it->second;
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reply.Reason + "\r\n";
    head += "Content-Type: application/zip\r\nConnection: close\r\n";
    size_t bodySize = reply.ZeroBytes ? reply.ZeroBytes : reply.Body.size();
    if (reply.DeclareLength) head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    if (!reply.Location.empty()) head += "Location: " + reply.Location + "\r\n";
    head += "\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    if (reply.ZeroBytes) {
      reply.Body.assign(std::min<size_t>(reply.ZeroBytes, 1 << 20), '\0');
      if (!reply.ChunkBytes || reply.ChunkBytes > reply.Body.size()) {
        reply.ChunkBytes = reply.Body.size();
      }
    }
    size_t chunk = reply.ChunkBytes ? reply.ChunkBytes : std::max<size_t>(bodySize, 1);
    for (size_t off = 0; !ec && off < bodySize && !stop_; off += chunk) {
      size_t n = std::min(chunk, bodySize - off);
      const char* from = reply.ZeroBytes ? reply.Body.data() : reply.Body.data() + off;
      boost::asio::write(socket, boost::asio::buffer(from, n), ec);
      if (reply.ChunkDelay.count() > 0) std::this_thread::sleep_for(reply.ChunkDelay);
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;  // guarded by mu_
  std::map<std::string, int> hits_;       // guarded by mu_
  std::string lastAccept_;                // guarded by mu_
  std::vector<std::thread> conns_;        // guarded by mu_
};

}  // namespace zelmar::ffmpegsetup::testing
