// The HTTP types through which handlers mounted under a path prefix (the
// media handler) answer requests of the loopback server.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>

namespace zelmar::shell {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Answers one request that passed the access checks. Called on the server's
// I/O threads, several at once.
using HttpHandler = std::function<boost::beast::http::message_generator(const HttpRequest&)>;

}  // namespace zelmar::shell
