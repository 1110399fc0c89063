/*
 * Fetches a URL through the platform's HTTP client and hands the response to an HTTPReceiver, head
 * first and then the body in pieces. Before the first request and at each redirect, callbacks
 * apply the rules on scheme, host and number of requests. An error from the receiver stops the
 * exchange and comes back to the caller as it was given. NewHTTPClient builds a client from
 * options, and DefaultHTTPClient shares one that also allows plain HTTP to loopback hosts.
 */
#include "ffmpegsetup/http_doer.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/loopback.h"

namespace zelmar::ffmpegsetup {

namespace {

// HTTP/2 and later send no reason phrase; these are the ones worth naming.
std::string_view reasonFor(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // An empty reason leaves the status text as the bare number.
    default:
      return "";
  }
}

constexpr int kMaxRequests = 11;  // the first and 10 redirects

// Whether `url` may be fetched at all under `options`.
bool allowedScheme(const boost::urls::url_view& url, const HTTPClientOptions& options) {
  if (url.scheme() == "https") return true;
  // Plain HTTP needs both the option and a loopback host; IPv4 addresses mapped into IPv6 are
  // refused as loopback.
  return options.AllowLoopbackHTTP && url.scheme() == "http" &&
         platform::IsLoopbackHost(url, platform::MappedIPv4::kRefuse);
}

// The platform client, putting every redirect to the rule above, without
// an overall time-out: an archive may take long, and the token ends the
// exchange.
class platformDoer final : public HTTPDoer {
 public:
  explicit platformDoer(HTTPClientOptions options)
      : options_(std::move(options)),
        client_({.Timeout = std::chrono::milliseconds(0),
                 .Redirects = platform::RedirectPolicy::kAsk,
                 .CAFile = options_.CAFile}) {}

  Error Do(const Context& ctx, const HTTPRequest& request, HTTPReceiver& receiver) const override {
    auto first = boost::urls::parse_uri(request.URL);
    if (!first) return Errorf("not a URL: %s", request.URL);
    if (!allowedScheme(*first, options_)) return Errorf("plain HTTP is refused: %s", request.URL);
    // Keeps the receiver's own error outside the callbacks, so it can be returned below in place
    // of whatever the client makes of it.
    Error receiverErr;
    platform::HttpRequest req{
        .Method = request.Method,
        .URL = request.URL,
        .Headers = request.Headers,
        .Sink = [&](std::string_view piece) -> Error {
          receiverErr = receiver.Data(piece);
          return receiverErr;
        },
        .OnRedirect = [&](const std::string& next, int requests) -> Error {
          auto to = boost::urls::parse_uri(next);
          // Tested before the host rule, so a step down from https to http is reported as plain
          // HTTP even on the same host.
          if (to && !allowedScheme(*to, options_)) {
            return Errorf("plain HTTP is refused: %s", next);
          }
          // Compares with the first URL, not the previous hop, so a chain can't drift away step by
          // step. Host and port are compared as text: "example.test" and "example.test:443" count
          // as different. A target that doesn't parse or carries user info is refused too.
          if (!to || to->scheme() != first->scheme() ||
              to->encoded_host_and_port() != first->encoded_host_and_port() || to->has_userinfo()) {
            return Errorf("redirect to another host refused: %s", next);
          }
          if (requests >= kMaxRequests) return Error::New("too many redirects");
          return {};
        },
        .OnHead = [&](const platform::HttpResponse& resp) -> Error {
          HTTPResponseHead head{.StatusCode = resp.Status,
                                .Status = std::to_string(resp.Status),
                                .ContentLength = resp.ContentLength};
          // A reason sent by the server wins over the table. A 206 without one becomes "206
          // Partial Content", and a 418 without one stays "418".
          std::string_view reason = resp.Reason.empty() ? reasonFor(resp.Status) : resp.Reason;
          if (!reason.empty()) {
            head.Status += " ";
            head.Status += reason;
          }
          receiverErr = receiver.Head(head);
          return receiverErr;
        },
    };
    Result<platform::HttpResponse> resp = client_.Do(ctx, req);
    if (resp) return {};
    // The order matters: a receiver's refusal comes first, then cancellation or time-out, and only
    // then the client's own error. Otherwise a cancelled download would look like a network fault.
    if (receiverErr) return receiverErr;
    if (ctx.Done()) return ctx.Err();
    if (const auto* transport = As<platform::HttpTransportError>(resp.error())) {
      // Keeps only the cause's text, so callers can't match this error by type.
      return Error::New(transport->Cause);
    }
    return resp.error();
  }

 private:
  // Must stay declared before client_, whose initializer reads options_.CAFile; members are
  // initialized in order of declaration.
  HTTPClientOptions options_;
  platform::HttpClient client_;
};

}  // namespace

std::shared_ptr<const HTTPDoer> NewHTTPClient(HTTPClientOptions options) {
  return std::make_shared<platformDoer>(std::move(options));
}

std::shared_ptr<const HTTPDoer> DefaultHTTPClient() {
  // Built on the first call and shared from then on; the language makes this initialization
  // thread-safe.
  static const std::shared_ptr<const HTTPDoer> client = NewHTTPClient({.AllowLoopbackHTTP = true});
  return client;
}

}  // namespace zelmar::ffmpegsetup
