// Rules on a request's head that the loopback server applies before it
// routes anything: how the body is delimited, and which host the target
// names.
#pragma once

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/internal/access.h"

namespace zelmar::shell::internal {

// Why the end of the request's body cannot be known for certain, or empty
// when it can (RFC 9112 sections 6.1 and 6.3). Only "chunked", alone, is a transfer
// coding this server decodes; with it there must be no Content-Length, and an
// HTTP/1.0 message may not carry one at all. A request with a fault is
// answered 400 and its connection closed, so that no bytes after its head can
// be read as another request.
std::optional<std::string_view> FramingFault(const boost::beast::http::request_header<>& head);

// The target in origin form ("/path?query"). An absolute-form target
// ("http://host:port/path", RFC 9112 section 3.2.2) names the host itself, so its
// authority must pass the Host rule of `access`.
struct OriginTarget {
  enum class Verdict { kOwn, kForeign, kMalformed };
  Verdict verdict = Verdict::kMalformed;
  std::string target;  // set for kOwn
};
OriginTarget ToOriginForm(std::string_view target, const Access& access);

}  // namespace zelmar::shell::internal
