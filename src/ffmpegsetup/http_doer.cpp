#include "ffmpegsetup/http_doer.h"

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"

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
    default:
      return "";
  }
}

// The platform client, following redirects itself, without an overall
// time-out: an archive may take long, and the token ends the exchange.
class platformDoer final : public HTTPDoer {
 public:
  Error Do(const Context& ctx, const HTTPRequest& request, HTTPReceiver& receiver) const override {
    Error receiverErr;
    platform::HttpRequest req{
        .Method = request.Method,
        .URL = request.URL,
        .Headers = request.Headers,
        .Sink = [&](std::string_view piece) -> Error {
          receiverErr = receiver.Data(piece);
          return receiverErr;
        },
        .OnHead = [&](const platform::HttpResponse& resp) -> Error {
          HTTPResponseHead head{.StatusCode = resp.Status,
                                .Status = std::to_string(resp.Status),
                                .ContentLength = resp.ContentLength};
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
    if (receiverErr) return receiverErr;
    if (ctx.Done()) return ctx.Err();
    if (const auto* transport = As<platform::HttpTransportError>(resp.error())) {
      return Error::New(transport->Cause);
    }
    return resp.error();
  }

 private:
  platform::HttpClient client_{{.Timeout = std::chrono::milliseconds(0)}};
};

}  // namespace

std::shared_ptr<const HTTPDoer> DefaultHTTPClient() {
  static const std::shared_ptr<const HTTPDoer> client = std::make_shared<platformDoer>();
  return client;
}

}  // namespace zelmar::ffmpegsetup
