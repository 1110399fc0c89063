#include "ffmpegsetup/http_doer.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include "base/defer.h"

namespace zelmar::ffmpegsetup {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  return s;
}

// One running exchange: what the callbacks share.
struct exchange {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  HTTPReceiver* receiver = nullptr;
  std::string statusText;  // "404 Not Found" of the latest response head
  bool headDelivered = false;
  Error receiverErr;

  Error deliverHead() {
    headDelivered = true;
    HTTPResponseHead head;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.StatusCode = static_cast<int>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      length = -1;
    }
    head.ContentLength = length;
    head.Status = statusText;
    if (head.Status.empty() || head.Status.find(' ') == std::string::npos) {
      head.Status = std::to_string(head.StatusCode);
      if (std::string_view reason = reasonFor(head.StatusCode); !reason.empty()) {
        head.Status += " ";
        head.Status += reason;
      }
    }
    return receiver->Head(head);
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  std::string_view line(data, size * n);
  // Every response of a redirect chain starts with its status line; the
  // last one seen before the body is the final response's.
  if (line.starts_with("HTTP/")) {
    line = trimLine(line);
    size_t sp = line.find(' ');
    x->statusText = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  if (!x->headDelivered) {
    if (Error err = x->deliverHead()) {
      x->receiverErr = err;
      return 0;
    }
  }
  if (Error err = x->receiver->Data(std::string_view(data, size * n))) {
    x->receiverErr = err;
    return 0;
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<exchange*>(user);
  return x->ctx->Done() ? 1 : 0;
}

class curlDoer final : public HTTPDoer {
 public:
  Error Do(const Context& ctx, const HTTPRequest& request, HTTPReceiver& receiver) const override {
    if (ctx.Done()) return ctx.Err();
    globalInit();
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    Defer cleanup([&] {
      if (multi && easy) curl_multi_remove_handle(multi, easy);
      if (multi) curl_multi_cleanup(multi);
      if (easy) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
    });
    if (!easy || !multi) return Error::New("http: cannot start a transfer");

    exchange x;
    x.ctx = &ctx;
    x.easy = easy;
    x.receiver = &receiver;
    char errbuf[CURL_ERROR_SIZE] = {};
    for (const auto& [name, value] : request.Headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
    // A custom method would also apply to every redirect; GET needs none.
    if (request.Method != "GET")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
    curl_multi_add_handle(multi, easy);

    // A cancellation wakes the poll below at once instead of at its next
    // time-out.
    CallbackRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    Defer stopWake([&] { wake.Stop(); });

    CURLcode result = CURLE_OK;
    int running = 1;
    while (running) {
      if (ctx.Done()) {
        wake.Stop();
        return ctx.Err();
      }
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Error::New(std::string("http: ") + curl_multi_strerror(mc));
      if (!running) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) return Error::New(std::string("http: ") + curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }

    if (x.receiverErr) return x.receiverErr;
    if (result == CURLE_OK) {
      // An empty body never reached the write callback.
      if (!x.headDelivered) return x.deliverHead();
      return {};
    }
    if (ctx.Done()) return ctx.Err();
    std::string detail = errbuf[0] ? std::string(trimLine(errbuf)) : curl_easy_strerror(result);
    return Error::New(detail);
  }
};

}  // namespace

std::shared_ptr<const HTTPDoer> DefaultHTTPClient() {
  static const std::shared_ptr<const HTTPDoer> client = std::make_shared<curlDoer>();
  return client;
}

}  // namespace zelmar::ffmpegsetup
