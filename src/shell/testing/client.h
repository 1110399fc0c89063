// Test clients of the loopback server: raw HTTP over a socket (the target
// goes out byte for byte, no client normalises it) and a Beast WebSocket
// client of /bridge.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelmar::shell::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// How long a test waits for a server's answer before it fails.
inline constexpr std::chrono::seconds kAnswerLimit{60};

// Runs the operations started on `ioc` until `done` or `limit`; past the
// limit `socket` is closed, the operations end, and the answer is false.
inline bool RunBounded(net::io_context& ioc, tcp::socket& socket, const bool& done,
                       std::chrono::milliseconds limit) {
  ioc.restart();
  ioc.run_for(limit);
  if (done) return true;
  beast::error_code ignored;
  socket.close(ignored);
  ioc.restart();
  ioc.run();
  return false;
}

// Reads one HTTP message into `parser` within kAnswerLimit; an error
// otherwise, "timed out" when none came.
template <class Parser>
beast::error_code ReadBounded(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser) {
  auto& ioc = static_cast<net::io_context&>(socket.get_executor().context());
  beast::error_code ec;
  bool done = false;
  http::async_read(socket, buffer, parser, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!RunBounded(ioc, socket, done, kAnswerLimit)) return net::error::timed_out;
  return ec;
}

// Sends `request` as it stands and reads one answer; `head` for HEAD. Throws
// when the server does not answer within kAnswerLimit.
inline RawResponse RawExchange(uint16_t port, const std::string& request, bool head = false) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(socket, net::buffer(request));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 32);
  parser.skip(head);
  if (beast::error_code ec = ReadBounded(socket, buffer, parser)) {
    throw beast::system_error(ec, "reading the answer to " + request.substr(0, request.find('\r')));
  }
  RawResponse out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = parser.get().body();
  return out;
}

// Sends `bytes` as they stand, ends the sending side, and reads answers
// until the server closes: the status of each answer, in order. A
// connection the server keeps open ends at the end of what was sent.
inline std::vector<int> RawStatuses(uint16_t port, const std::string& bytes) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  net::write(socket, net::buffer(bytes));
  socket.shutdown(tcp::socket::shutdown_send);
  beast::flat_buffer buffer;
  std::vector<int> statuses;
  for (;;) {
    http::response_parser<http::string_body> parser;
    beast::error_code ec = ReadBounded(socket, buffer, parser);
    if (ec == net::error::timed_out) throw beast::system_error(ec, "waiting for an answer");
    if (ec) return statuses;
    statuses.push_back(parser.get().result_int());
  }
}

// A request line and headers, "Connection: close" added.
inline std::string Request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  r += "Connection: close\r\n\r\n";
  return r;
}

inline std::string HostHeader(uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port);
}

// Redeems the launch token and returns the "name=value" of the cookie.
inline std::string RedeemCookie(uint16_t port, const std::string& launchURL) {
  std::string target = launchURL.substr(launchURL.find('/', 7));
  RawResponse r = RawExchange(port, Request("GET", target, {HostHeader(port)}));
  std::string cookie = r.header("set-cookie");
  return cookie.substr(0, cookie.find(';'));
}

// A synchronous /bridge client. Every read has a time limit, so that a test
// waiting for an answer that never comes fails instead of hanging.
class BridgeClient {
 public:
  static constexpr std::chrono::seconds kReadLimit{60};

  BridgeClient(uint16_t port, const std::string& cookie, std::optional<std::string> origin = {})
      : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string o = origin.value_or("http://" + host);
    bool sendOrigin = !origin || !origin->empty();
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
      if (sendOrigin) req.set(http::field::origin, o);
    }));
    bool done = false;
    ws_.async_handshake(response_, host, "/bridge", [&](beast::error_code ec) {
      ec_ = ec;
      done = true;
    });
    if (!runBounded(done, kReadLimit)) ec_ = net::error::timed_out;
  }

  // The handshake's failure, if any, and the server's answer to it.
  beast::error_code HandshakeError() const { return ec_; }
  int HandshakeStatus() const { return response_.result_int(); }

  void Send(const std::string& frame) { ws_.write(net::buffer(frame)); }

  // The next text frame; empty after the connection ended, or when none
  // came within `limit` (TimedOut() then tells so; the connection is closed).
  std::string Read(std::chrono::milliseconds limit = kReadLimit) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!runBounded(done, limit)) timedOut_ = true;
    if (!done || ec) return "";
    return beast::buffers_to_string(buffer.data());
  }

  // Whether a read gave up waiting.
  bool TimedOut() const { return timedOut_; }

  void Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

  // The code of the server's close frame, once Read has seen the end.
  int CloseCode() const { return ws_.reason().code; }

 private:
  bool runBounded(const bool& done, std::chrono::milliseconds limit) {
    return RunBounded(ioc_, beast::get_lowest_layer(ws_), done, limit);
  }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  beast::error_code ec_;
  bool timedOut_ = false;
};

}  // namespace zelmar::shell::testing
