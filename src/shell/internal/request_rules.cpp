/*
 * Judges a request's head before routing: FramingFault checks how the body is delimited, and
 * ToOriginForm reduces the target to a path and query after checking any host it names.
 */
#include "shell/internal/request_rules.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace zelmar::shell::internal {

namespace http = boost::beast::http;

std::optional<std::string_view> FramingFault(const http::request_header<>& head) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (head.version() < 11) return "transfer-encoding in HTTP/1.0";
  if (head.count(http::field::content_length) > 0) return "transfer-encoding with content-length";
  int codings = 0;
  // Counts codings across repeated header fields, so two fields of "chunked" make 2 and are
  // refused.
  for (auto it = first; it != last; ++it) {
    http::opt_token_list list(it->value());
    // Iterating a malformed list just stops at the bad part, so it is validated first.
    if (!http::validate_list(list)) return "malformed transfer-encoding";
    for (auto coding : list) {
      if (!boost::beast::iequals(coding, "chunked")) return "unknown transfer coding";
      ++codings;
    }
  }
  // Chunked applied twice, or no coding named at all.
  if (codings != 1) return "transfer-encoding other than chunked alone";
  return std::nullopt;
}

OriginTarget ToOriginForm(std::string_view target, const Access& access) {
  using Verdict = OriginTarget::Verdict;
  if (target.starts_with('/')) return {Verdict::kOwn, std::string(target)};
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) return {Verdict::kMalformed, {}};
  const boost::urls::url_view& u = *parsed;
  // A target without an authority, such as "localhost:80" read as a scheme and a path, is foreign
  // too.
  if (u.scheme_id() != boost::urls::scheme::http || !u.has_authority() || u.has_userinfo() ||
      !access.HostAllowed(u.encoded_host_and_port())) {
    return {Verdict::kForeign, {}};
  }
  std::string out = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    out += '?';
    out += u.encoded_query();
  }
  return {Verdict::kOwn, std::move(out)};
}

}  // namespace zelmar::shell::internal
