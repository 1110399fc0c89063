/*
 * Takes the acceptor through open, configure, bind and listen, stopping at the first step that
 * fails and naming it in the error.
 */
#include "service/listen.h"

namespace zelmar::service {

Error Listen(boost::asio::ip::tcp::acceptor& acceptor,
             const boost::asio::ip::tcp::endpoint& endpoint, std::string_view host, int port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  // Reads `ec` by reference, so the reason is that of the step just tried.
  auto fail = [&](std::string_view op) {
    return Errorf("service: %s %s port %d: %s", op, host, port, ec.message());
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("open");
  // Has to come before bind to take effect on it. It lets a restarted service bind its port while
  // old connections are still winding down.
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("configure");
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return {};
}

}  // namespace zelmar::service
