// The one HTTP(S) client of the application, over libcurl with OpenSSL.
//
// An exchange is bound to a Context: when it ends, the transfer stops at
// once. Request bodies are either held in memory or pulled piece by piece
// from a BodySource, so an upload never has to fit in memory; response
// bodies may be capped. Only http and https are spoken; TLS peers are always
// verified. Redirects are followed, refused, or put one by one to the
// caller's hook (RedirectPolicy::kAsk).
//
// Thread safety: an HttpClient is immutable; any number of threads may run
// exchanges through it at the same time (each has its own connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::platform {

// Fills `buf` with the next bytes of a request body; 0 ends the body. An
// error ends the exchange, which fails with it.
using BodySource = std::function<Result<size_t>(std::span<char> buf)>;

enum class RedirectPolicy {
  kFollow,  // follow up to 10 redirects
  kRefuse,  // fail with ErrRedirectsDisabled() instead of following
  kAsk,     // put every redirect to HttpRequest::OnRedirect before following it
};

// Decides on a redirect to `next` (absolute, resolved against the URL
// that answered it; the Location as sent when it cannot be resolved) after
// `requests` requests of the chain, 1 at the first redirect. An error
// refuses it: the exchange fails with that very error. The hook alone
// bounds the chain. Called on the calling thread.
using RedirectHook = std::function<Error(const std::string& next, int requests)>;

struct HttpClientOptions {
  // The longest a whole exchange may take, connection to the end of the
  // body; zero sets no limit.
  std::chrono::milliseconds Timeout = std::chrono::minutes(30);
  RedirectPolicy Redirects = RedirectPolicy::kFollow;
  // A PEM file of the only certificate authorities to trust; empty trusts
  // the system's. Peers are verified either way.
  std::string CAFile = {};
  // The longest the connection (TLS included) may take; zero keeps
  // libcurl's own limit of 300 seconds.
  std::chrono::milliseconds ConnectTimeout = {};
};

struct HttpResponse;

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  // Header lines as name and value; a repeated name is sent repeatedly.
  std::vector<std::pair<std::string, std::string>> Headers = {};
  // The body, used when Source is empty.
  std::string Body = {};
  // A streamed body of unknown length (sent chunked); replaces Body.
  BodySource Source = {};
  // The most response body bytes accepted; one more fails the exchange with
  // ErrResponseTooLarge(). Absent accepts everything.
  std::optional<size_t> MaxResponseBytes = {};
  // Receives the response body piece by piece instead of HttpResponse::Body
  // (downloads); an error ends the exchange, which fails with it. Called on
  // the calling thread, after the response head has arrived.
  std::function<Error(std::string_view piece)> Sink = {};
  // Under RedirectPolicy::kAsk, decides on each redirect; absent refuses
  // them all with ErrRedirectsDisabled(). A redirect is a 301, 302, 303, 307
  // or 308 with a Location; 303, and 301 or 302 after a POST, continue as a
  // GET without body, the others repeat the method and body (a streamed body
  // cannot be repeated: the exchange fails). Authorization and Cookie
  // headers are not sent to another scheme, host or port.
  RedirectHook OnRedirect = {};
  // Called once with the final response's head (Body empty) before any body
  // bytes, also when the body is empty; an error ends the exchange, which
  // fails with it.
  std::function<Error(const HttpResponse& head)> OnHead = {};
};

struct HttpResponse {
  int Status = 0;
  // Header lines of the final response, names as the server sent them.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // empty when the request had a Sink
  // The reason phrase of the final status line; empty when the server sent
  // none (HTTP/2 never does).
  std::string Reason = {};
  // The declared length of the body; -1 when the response declares none.
  int64_t ContentLength = -1;

  // The first header called `name` (compared without regard to case), or empty.
  std::string_view Header(std::string_view name) const;
};

// Which part of an exchange failed, for callers that report them apart.
enum class HttpStage {
  kSend,     // before a complete response head arrived: connect, TLS, upload, time-out
  kReceive,  // while reading the response body
};

// The payload of a transport failure; its message is libcurl's.
struct HttpTransportError {
  HttpStage Stage = HttpStage::kSend;
  std::string Detail;  // "http: " and Cause
  std::string Cause;   // libcurl's own words ("Could not connect to server")
  const std::string& Message() const { return Detail; }
};

// "http: response body too large".
const Error& ErrResponseTooLarge();
// "server redirects disabled".
const Error& ErrRedirectsDisabled();

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& Options() const { return options_; }

  // Runs one exchange. Any status is a response, not an error (except a
  // redirect under RedirectPolicy::kRefuse, or one kAsk refused). Errors: the
  // context's own error when it ended first; the BodySource's, the Sink's,
  // OnHead's or OnRedirect's error; ErrResponseTooLarge();
  // ErrRedirectsDisabled(); otherwise an HttpTransportError, the time-out
  // included.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace zelmar::platform
