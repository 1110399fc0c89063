// The streaming HTTP exchange of the archive download. The body is handed
// over piece by piece as it arrives, so an archive is never held in memory.
//
// Thread safety: an HTTPDoer is immutable; any number of exchanges may run
// through one at the same time. A receiver belongs to one exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::ffmpegsetup {

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers = {};
};

// The head of the final response (after redirects).
struct HTTPResponseHead {
  int StatusCode = 0;
  std::string Status;          // code and reason, "404 Not Found"
  int64_t ContentLength = -1;  // -1 when the response declares no length
};

// Receives one response. Either call may stop the exchange by failing; the
// exchange then fails with that very error.
class HTTPReceiver {
 public:
  virtual ~HTTPReceiver() = default;
  // Called once, before any body bytes.
  virtual Error Head(const HTTPResponseHead& head) = 0;
  // One piece of the body, at most 65536 bytes.
  virtual Error Data(std::string_view chunk) = 0;
};

class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  // Runs one exchange, following redirects. Any status is a response.
  // Errors: the receiver's own error; the token's error when it ended
  // first; otherwise a transport failure ("connect to ...", "reading ...").
  virtual Error Do(const Context& ctx, const HTTPRequest& request,
                   HTTPReceiver& receiver) const = 0;
};

// Who the archive download trusts.
struct HTTPClientOptions {
  // A PEM file of the only certificate authorities to trust; empty trusts
  // the system's.
  std::string CAFile = {};
  // Whether plain http is spoken at all, and then only with a loopback
  // host (the developer's build against the reference service).
  bool AllowLoopbackHTTP = false;
};

// The platform HTTP client: https (and http on loopback when allowed),
// reads of up to 65536 bytes, no overall time-out; the exchange stops
// within a fraction of a second after the token ends. Up to 10 redirects
// are followed, each only to the scheme, host and port of the requested
// URL: the archive's digest is fixed, but where it is fetched from stays
// the configured host. A refused URL or redirect fails the exchange with
// "plain HTTP is refused: <url>" or "redirect to another host refused:
// <url>".
std::shared_ptr<const HTTPDoer> NewHTTPClient(HTTPClientOptions options);

// NewHTTPClient with plain http on loopback allowed and the system's
// certificate authorities: the client of tests and of the default build.
std::shared_ptr<const HTTPDoer> DefaultHTTPClient();

}  // namespace zelmar::ffmpegsetup
