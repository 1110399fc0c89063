// Opening a loopback listener and checking what arrives on it, shared by
// the speech service and the release host so that both word their failures
// alike.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace zelmar::service {

// Opens, configures, binds and starts `acceptor` listening on `endpoint`.
// Failures read "service: <step> <host> port <port>: <reason>".
Error Listen(boost::asio::ip::tcp::acceptor& acceptor,
             const boost::asio::ip::tcp::endpoint& endpoint, std::string_view host, int port);

// Whether a Host field's value is a host with an optional port (RFC 9112
// section 3.2; the empty value included): a registered name of unreserved,
// sub-delimiter and percent-encoded characters, or a bracketed IP literal,
// and digits after a ":".
bool ValidHostField(std::string_view value);

}  // namespace zelmar::service
