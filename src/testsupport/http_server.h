// Test support: a small real HTTP/1.1 server on 127.0.0.1, the network peer
// of every test of an HTTP client. Test code only.
//
// Answers come either from a handler, which sees each whole request (or,
// with a body sink, the head only while the body streams into the sink),
// or from a table of paths filled with Serve. Each connection is served on
// its own thread, one request per connection ("Connection: close"). Answers
// are written as raw bytes, so a test can claim a longer body than it sends,
// leave the length out, or send the body slowly in pieces.
#pragma once

// Only blocking calls are used here, never handlers run by an io_context, so
// Asio's memory fences (which ThreadSanitizer cannot model) are not needed.
#if defined(__SANITIZE_THREAD__) && !defined(BOOST_ASIO_DISABLE_FENCED_BLOCK)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK
#endif

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zelmar::testsupport {

struct ReceivedRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // empty when a body sink took it

  // The first header called `name`, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const {
    const auto* h = find(name);
    return h ? h->second : std::string();
  }
  bool HasHeader(std::string_view name) const { return find(name) != nullptr; }

 private:
  const std::pair<std::string, std::string>* find(std::string_view name) const {
    for (const auto& h : Headers) {
      if (h.first.size() == name.size() &&
          std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return &h;
      }
    }
    return nullptr;
  }
};

// What a handler answers.
struct ScriptedResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers = {};
  std::string Body = {};
  // The Content-Length to claim; absent claims the real length.
  std::optional<size_t> DeclaredLength = {};
  std::string Reason = "Scripted";
  bool SendLength = true;  // without it the body ends when the connection closes
  size_t ChunkBytes = 0;   // 0 sends the body at once
  std::chrono::milliseconds ChunkDelay{0};
  // Replaces Body with this many zero bytes, sent without holding them in memory.
  size_t ZeroBytes = 0;
};

inline ScriptedResponse JsonAnswer(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The answer of one path of the table (Serve): an archive-like body.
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

class TestHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const ReceivedRequest&)>;
  // Receives the request body piece by piece instead of keeping it.
  using BodySink = std::function<void(const ReceivedRequest& head, std::string_view piece)>;

  // Answers from the table of Serve; paths not in it answer 404.
  TestHttpServer() : TestHttpServer([this](const ReceivedRequest& r) { return fromTable(r); }) {}

  // On `port`, or one the system picks (0): a fixed port plays a peer that
  // an executable's built-in origin names.
  explicit TestHttpServer(Handler handler, BodySink sink = {}, unsigned short port = 0)
      : handler_(std::move(handler)), sink_(std::move(sink)) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() { Stop(); }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Origin() and `path`.
  std::string URL(const std::string& path) const { return Origin() + path; }
  unsigned short Port() const { return port_; }

  // Sets the answer of `path` in the table.
  void Serve(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count(std::string_view target) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.Target == target;
    return n;
  }
  int Hits(const std::string& path) const { return static_cast<int>(Count(path)); }
  // The Accept header of the last request.
  std::string LastAccept() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? std::string() : requests_.back().Header("Accept");
  }

  // For handlers that hold an answer back: waits until `ready` holds, the
  // server stops or `limit` passes; true when `ready` held.
  bool WaitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stopping_ || ready(); }) && !stopping_;
  }
  // Wakes WaitUntil callers to look at their condition again.
  void Notify() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      // Ends reads blocked on these connections without touching their
      // sockets' state from this thread.
      for (auto& s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    cv_.notify_all();
    // Unblocks accept with a connection of our own.
    {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    acceptThread_.join();
    // Refuses new connections from now on.
    acceptor_.close();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  ScriptedResponse fromTable(const ReceivedRequest& r) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      auto it = replies_.find(r.Target);
      if (it == replies_.end()) {
        reply = Reply{.Status = 404, .Reason = "Not Found", .Body = "no such file\n"};
      } else {
        reply = it->second;
      }
    }
    ScriptedResponse resp{.Status = reply.Status,
                          .Headers = {{"Content-Type", "application/zip"}},
                          .Body = std::move(reply.Body),
                          .Reason = std::move(reply.Reason),
                          .SendLength = reply.DeclareLength,
                          .ChunkBytes = reply.ChunkBytes,
                          .ChunkDelay = reply.ChunkDelay,
                          .ZeroBytes = reply.ZeroBytes};
    if (!reply.Location.empty()) resp.Headers.emplace_back("Location", reply.Location);
    return resp;
  }

  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void acceptLoop() {
    for (;;) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      open_.push_back(socket);
      threads_.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    http::read_header(*socket, buffer, parser, ec);
    if (!ec) {
      ReceivedRequest req;
      const auto& head = parser.get();
      req.Method = std::string(head.method_string());
      req.Target = std::string(head.target());
      for (const auto& f : head) req.Headers.emplace_back(f.name_string(), f.value());
      std::vector<char> chunk(64 * 1024);
      while (!ec && !parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        http::read(*socket, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        size_t got = chunk.size() - parser.get().body().size;
        if (sink_) {
          sink_(req, std::string_view(chunk.data(), got));
        } else {
          req.Body.append(chunk.data(), got);
        }
      }
      if (!ec) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        answer(*socket, handler_(req), ec);
      }
    }
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    std::lock_guard lock(mu_);
    std::erase(open_, socket);
  }

  void answer(boost::asio::ip::tcp::socket& socket, ScriptedResponse resp,
              boost::system::error_code& ec) {
    const size_t bodySize = resp.ZeroBytes ? resp.ZeroBytes : resp.Body.size();
    std::string out = "HTTP/1.1 " + std::to_string(resp.Status) + " " + resp.Reason + "\r\n";
    for (const auto& [k, v] : resp.Headers) out += k + ": " + v + "\r\n";
    if (resp.SendLength) {
      out += "Content-Length: " + std::to_string(resp.DeclaredLength.value_or(bodySize)) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (!resp.ZeroBytes && !resp.ChunkBytes) {
      out += resp.Body;
      boost::asio::write(socket, boost::asio::buffer(out), ec);
      return;
    }
    boost::asio::write(socket, boost::asio::buffer(out), ec);
    if (resp.ZeroBytes) {
      resp.Body.assign(std::min<size_t>(resp.ZeroBytes, 1 << 20), '\0');
      if (!resp.ChunkBytes || resp.ChunkBytes > resp.Body.size()) {
        resp.ChunkBytes = resp.Body.size();
      }
    }
    for (size_t off = 0; !ec && off < bodySize && !stopping(); off += resp.ChunkBytes) {
      size_t n = std::min(resp.ChunkBytes, bodySize - off);
      const char* from = resp.ZeroBytes ? resp.Body.data() : resp.Body.data() + off;
      boost::asio::write(socket, boost::asio::buffer(from, n), ec);
      if (resp.ChunkDelay.count() > 0) std::this_thread::sleep_for(resp.ChunkDelay);
    }
  }

  Handler handler_;
  BodySink sink_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                            // guarded by mu_
  std::vector<ReceivedRequest> requests_;                            // guarded by mu_
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_;  // guarded by mu_
  std::vector<std::thread> threads_;                                 // guarded by mu_
  std::map<std::string, Reply> replies_;                             // guarded by mu_
};

}  // namespace zelmar::testsupport
