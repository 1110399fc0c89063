/*
 * Runs one GET through the platform client and passes the head and body pieces to the receiver as
 * they arrive, so nothing is buffered here. Redirects go through OnRedirect to the rule given at
 * construction, usually one from TrustedRedirects. The rule sees redirects only: the first URL is
 * requested as the caller gave it.
 */
#include "updates/fetch.h"

#include <chrono>
#include <string>
#include <string_view>

namespace zelmar::updates {

namespace {

constexpr int kMaxRequests = 10;

// Update downloads may take long; only the connection is bounded.
platform::HttpClientOptions fetchOptions(std::string caFile) {
  return {.Timeout = std::chrono::milliseconds(0),
          .Redirects = platform::RedirectPolicy::kAsk,
          .CAFile = std::move(caFile),
          .ConnectTimeout = std::chrono::seconds(30)};
}

}  // namespace

RedirectRule TrustedRedirects(std::string manifestURL, Transport transport) {
  return [manifestURL = std::move(manifestURL), transport](const std::string& next,
                                                           int requests) -> Error {
    // The count includes the request that was just redirected: after 9 requests a tenth may
    // follow, after 10 the chain ends, even inside the origin.
    if (requests < kMaxRequests && AllowedURL(manifestURL, next, transport)) return {};
    return Errorf("update redirect outside trusted origin: %s", next);
  };
}

Fetcher::Fetcher(RedirectRule rule, std::string caFile)
    : rule_(std::move(rule)), http_(fetchOptions(std::move(caFile))) {}

Error Fetcher::Get(const Context& ctx, const std::string& url,
                   const FetchReceiver& receiver) const {
  // The request that answered last, for the transport failure's text.
  std::string current = url;
  platform::HttpRequest request{
      .Method = "GET",
      .URL = url,
      .Sink = [&](std::string_view piece) -> Error {
        return receiver.Data ? receiver.Data(piece) : Error();
      },
      .OnRedirect = [&](const std::string& next, int requests) -> Error {
        // A Fetcher built with an empty rule follows no redirect at all.
        if (!rule_) return Errorf("update redirect outside trusted origin: %s", next);
        if (Error err = rule_(next, requests)) return err;
        current = next;
        return {};
      },
      .OnHead = [&](const platform::HttpResponse& head) -> Error {
        if (!receiver.Head) return {};
        return receiver.Head(FetchHead{.Status = head.Status, .ContentLength = head.ContentLength});
      },
  };
  Result<platform::HttpResponse> resp = http_.Do(ctx, request);
  if (resp) return {};
  // Only transport failures get the URL added, that of the last accepted redirect; errors from the
  // rule, the receiver or the context pass through unchanged, so callers can still match them.
  if (const auto* transport = As<platform::HttpTransportError>(resp.error())) {
    return Errorf("updates: GET %s: %s", current, transport->Cause);
  }
  return resp.error();
}

}  // namespace zelmar::updates
