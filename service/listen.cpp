/*
 * Brings a TCP acceptor into the listening state and checks the syntax of a Host header value. The
 * two functions share no state. Listen stops at the first step that fails and names it in the
 * error; ValidHostField splits host from port, checks each by its own rules and looks nothing up.
 */
#include "service/listen.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace zelmar::service {

Error Listen(boost::asio::ip::tcp::acceptor& acceptor,
             const boost::asio::ip::tcp::endpoint& endpoint, std::string_view host, int port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  // Captures ec by reference, so the message describes the step that has just failed.
  auto fail = [&](std::string_view op) {
    return Errorf("service: %s %s port %d: %s", op, host, port, ec.message());
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("open");
  // Has to come before bind, which is where address reuse takes effect.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("configure");
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return {};
}

bool ValidHostField(std::string_view value) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  auto plain = [&](char c) {
    return alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  std::string_view host = value, port;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    if (literal.starts_with('v') || literal.starts_with('V')) {
      // A future address form: "v" hex digits "." then its own characters.
      size_t dot = literal.find('.');
      // At least one hex digit must stand between "v" and the dot, so "v1.a" passes and "v.a",
      // with its dot at index 1, does not.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      std::string_view version = literal.substr(1, dot - 1), chars = literal.substr(dot + 1);
      if (!std::ranges::all_of(version, hex)) return false;
      if (!std::ranges::all_of(chars, [&](char c) { return plain(c) || c == ':'; })) return false;
    } else {
      in6_addr address{};
      if (inet_pton(AF_INET6, std::string(literal).c_str(), &address) != 1) return false;
    }
  } else {
    size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    for (size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '%') {
        if (i + 2 >= host.size() || !hex(host[i + 1]) || !hex(host[i + 2])) return false;
        i += 2;
      } else if (!plain(host[i])) {
        return false;
      }
    }
  }
  // An empty port passes, as in "host:". The split was at the first colon, so an unbracketed "::1"
  // leaves ":1" here and is refused.
  return std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace zelmar::service
