// Opening a loopback listener, shared by the speech service and the release
// host so that both word their failures alike.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace zelmar::service {

// Opens, configures, binds and starts `acceptor` listening on `endpoint`.
// Failures read "service: <step> <host> port <port>: <reason>".
Error Listen(boost::asio::ip::tcp::acceptor& acceptor,
             const boost::asio::ip::tcp::endpoint& endpoint, std::string_view host, int port);

}  // namespace zelmar::service
