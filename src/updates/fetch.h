// The HTTP client of the update downloads: GET only, over the platform
// client, with every redirect put to a rule before it is followed.
//
// Thread safety: a Fetcher is immutable; any number of exchanges may run
// through one at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"
#include "updates/origin.h"

namespace zelmar::updates {

// Decides whether to follow a redirect to `next` (absolute, resolved
// against the URL that answered it) after `requests` requests of the
// chain; an error ends the exchange with it.
using RedirectRule = std::function<Error(const std::string& next, int requests)>;

// The rule of the update client: fewer than 10 requests so far and a
// target that passes AllowedURL against `manifestURL`; otherwise
// "update redirect outside trusted origin: <url>".
RedirectRule TrustedRedirects(std::string manifestURL, Transport transport);

// The head of the final response of a chain.
struct FetchHead {
  int Status = 0;
  int64_t ContentLength = -1;  // -1 when not declared
};

struct FetchReceiver {
  // Called once, before any body bytes.
  std::function<Error(const FetchHead&)> Head;
  // One piece of the body.
  std::function<Error(std::string_view)> Data;
};

class Fetcher {
 public:
  // `caFile`: a PEM file of the only certificate authorities to trust;
  // empty trusts the system's.
  explicit Fetcher(RedirectRule rule, std::string caFile = {});

  // Runs one GET of `url`. Any final status is a response. Errors: the
  // receiver's, the rule's, the context's own when it ended first, or a
  // transport failure "updates: GET <url>: ...".
  Error Get(const Context& ctx, const std::string& url, const FetchReceiver& receiver) const;

 private:
  RedirectRule rule_;
  platform::HttpClient http_;
};

}  // namespace zelmar::updates
