// A client of WebKit's remote inspector, which a web view serves when its
// process runs with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT: it evaluates
// script in the page of another process's window, so that a test reads what
// that page shows and plays. Test code only.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/testing/client.h"

namespace zelmar::shell::testing {

class InspectorClient {
 public:
  // Attaches to the first page the server lists; Connected() tells whether
  // it did.
  explicit InspectorClient(uint16_t port) : ws_(ioc_) {
    beast::error_code ec;
    RawResponse list;
    try {
      list = RawExchange(port, Request("GET", "/", {HostHeader(port)}));
    } catch (const std::exception&) {
      return;  // not listening yet
    }
    // The listing links each page's socket: '.../socket/<conn>/<target>/WebPage'.
    size_t at = list.body.find("/socket/");
    size_t end = list.body.find('\'', at);
    if (at == std::string::npos || end == std::string::npos) return;
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                         ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), list.body.substr(at, end - at), ec);
    if (ec) return;
    // The page's own target is announced first; script goes to it.
    while (target_.empty()) {
      std::optional<boost::json::object> m = ReadMessage();
      if (!m) return;
      if ((*m)["method"] == "Target.targetCreated") {
        target_ = m->at("params").at("targetInfo").at("targetId").as_string();
      }
    }
  }
  ~InspectorClient() {
    beast::error_code ec;
    if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
  }

  bool Connected() const { return !target_.empty(); }

  // The value of `expression` in the page (anything JSON can carry); empty
  // when it threw or the connection ended.
  std::optional<boost::json::value> Evaluate(const std::string& expression) {
    int id = ++nextID_;
    boost::json::object inner{{"id", id},
                              {"method", "Runtime.evaluate"},
                              {"params", {{"expression", expression}, {"returnByValue", true}}}};
    boost::json::object outer{
        {"id", id},
        {"method", "Target.sendMessageToTarget"},
        {"params", {{"targetId", target_}, {"message", boost::json::serialize(inner)}}}};
    beast::error_code ec;
    ws_.write(net::buffer(boost::json::serialize(outer)), ec);
    if (ec) return std::nullopt;
    for (;;) {
      std::optional<boost::json::object> m = ReadMessage();
      if (!m) return std::nullopt;
      if ((*m)["method"] != "Target.dispatchMessageFromTarget") continue;
      boost::json::object answer =
          boost::json::parse(m->at("params").at("message").as_string()).as_object();
      if (answer["id"] != id) continue;
      if (!answer["result"].is_object()) return std::nullopt;  // a protocol error
      const boost::json::object& result = answer["result"].as_object();
      if (result.contains("wasThrown") && result.at("wasThrown").as_bool()) return std::nullopt;
      const boost::json::object& remote = result.at("result").as_object();
      return remote.contains("value") ? remote.at("value") : boost::json::value();
    }
  }

 private:
  // The next message; none once the connection ended, or when none came
  // within kAnswerLimit (the connection is then closed).
  std::optional<boost::json::object> ReadMessage() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!RunBounded(ioc_, beast::get_lowest_layer(ws_), done, kAnswerLimit) || ec) {
      return std::nullopt;
    }
    boost::json::value v = boost::json::parse(beast::buffers_to_string(buffer.data()), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
  }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::string target_;
  int nextID_ = 0;
};

}  // namespace zelmar::shell::testing
