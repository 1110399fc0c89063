// The one HTTP(S) client of the application, over libcurl with OpenSSL.
//
// An exchange is bound to a Context: when it ends, the transfer stops at
// once. Request bodies are either held in memory or pulled piece by piece
// from a BodySource, so an upload never has to fit in memory; response
// bodies may be capped. Only http and https are spoken; TLS peers are always
// verified.
//
// Thread safety: an HttpClient is immutable; any number of threads may run
// exchanges through it at the same time (each has its own connection).
#pragma once

#include <chrono>
#include <cstddef>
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
};

struct HttpClientOptions {
  // The longest a whole exchange may take, connection to the end of the body.
  std::chrono::milliseconds Timeout = std::chrono::minutes(30);
  RedirectPolicy Redirects = RedirectPolicy::kFollow;
  // A PEM file of the only certificate authorities to trust; empty trusts
  // the system's. Peers are verified either way.
  std::string CAFile = {};
};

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
};

struct HttpResponse {
  int Status = 0;
  // Header lines of the final response, names as the server sent them.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // empty when the request had a Sink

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
  std::string Detail;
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
  // redirect under RedirectPolicy::kRefuse). Errors: the context's own error
  // when it ended first; the BodySource's or the Sink's error; ErrResponseTooLarge();
  // ErrRedirectsDisabled(); otherwise an HttpTransportError, the time-out
  // included.
  [[nodiscard]] Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

 private:
  HttpClientOptions options_;
};

}  // namespace zelmar::platform
