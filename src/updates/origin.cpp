/*
 * Compares a candidate URL with the origin by scheme, then host and port, then decoded path, and
 * refuses at the first mismatch or when either fails to parse.
 */
#include "updates/origin.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string>

#include "platform/loopback.h"

namespace zelmar::updates {

bool AllowedURL(std::string_view origin, std::string_view candidate, Transport transport) {
  auto o = boost::urls::parse_uri(origin);
  auto c = boost::urls::parse_uri(candidate);
  if (!o || !c) return false;
  // Schemes are case-insensitive, but the rule wants the exact text.
  const std::string_view scheme = c->scheme();
  const bool https = scheme == "https";
  const bool loopbackHTTP = transport == Transport::kAllowLoopbackHTTP && scheme == "http" &&
                            platform::IsLoopbackHost(*c, platform::MappedIPv4::kRefuse);
  if (!https && !loopbackHTTP) return false;
  if (c->has_userinfo()) return false;
  // Compared as written, so "host:443" and "host" differ even under https.
  if (c->encoded_host_and_port() != o->encoded_host_and_port()) return false;
  if (c->encoded_host().empty()) return false;
  const std::string path = c->path();
  if (path.size() <= 7 || !path.starts_with("/update/")) return false;
  if (path.find('\\') != std::string::npos) return false;
  // Elements of the decoded path, so "%2e%2e" and "..%2f" count as well.
  size_t start = 0;
  // Running up to start == size also covers an empty last element. "/update/..%2fsecret" decodes
  // to the elements "", "update", ".." and "secret" and is refused; "a..b" passes, as whole
  // elements are compared.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace zelmar::updates
