/*
 * Carries out HTTP requests with libcurl, blocking the caller until the response is complete or
 * has failed. Do runs one transfer, or under kAsk a chain of them with the request's hook deciding
 * between hops. During a transfer the libcurl callbacks share one Exchange: the header callback
 * builds the head, and the body callback passes that head on before the first body bytes. A
 * callback stops the transfer by its return value, with the reason kept in the Exchange or the
 * context. Once the loop ends, that reason takes precedence over libcurl's own error code.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace zelmar::platform {

namespace {

// curl_global_init must run before other libcurl use; call_once makes clients built on several
// threads at the same time wait for the first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The state of one request of an exchange, shared with libcurl's callbacks.
struct Exchange {
  // Borrowed, like ctx and easy, for the length of one transfer, which outlives the callbacks.
  const HttpRequest* request = nullptr;
  const Context* ctx = nullptr;
  RedirectPolicy redirects = RedirectPolicy::kFollow;
  CURL* easy = nullptr;
  HttpResponse response;
  bool headComplete = false;
  bool headDelivered = false;
  // This flag, `redirected` and the three errors tell why a callback stopped the transfer. libcurl
  // would report just a general failure, so transfer looks at these first.
  bool tooLarge = false;
  bool redirected = false;
  size_t bodyBytes = 0;
  Error sourceErr;
  Error sinkErr;
  Error headErr;

  // Hands the final head to OnHead, once; false stops the transfer.
  bool deliverHead() {
    if (headDelivered) return true;
    // Set before OnHead runs, so later body chunks and the call at the end of transfer do not
    // repeat it.
    headDelivered = true;
    if (!request->OnHead) return true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.Status = static_cast<int>(status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      length = -1;
    }
    response.ContentLength = length;
    headErr = request->OnHead(response);
    return !headErr;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim one, or the next hop of a redirect.
    ex->response.Headers.clear();
    ex->headComplete = false;
    // "HTTP/1.1 404 Not Found" has its second space at index 12, which leaves "Not Found"; "HTTP/2
    // 200" has no second space and the reason stays empty.
    std::string_view status = trim(line);
    size_t sp = status.find(' ');
    sp = sp == std::string_view::npos ? sp : status.find(' ', sp + 1);
    ex->response.Reason = sp == std::string_view::npos ? "" : std::string(status.substr(sp + 1));
    return line.size();
  }
  // The blank line ends a head. For an interim 1xx head the flag stays false, because the final
  // head is still to come.
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return line.size();
    if (ex->redirects == RedirectPolicy::kRefuse && isRedirect(status)) {
      ex->redirected = true;
      return 0;  // stops the transfer before the redirect's body
    }
    // Without a Location there is nothing to ask about, so such a response is delivered as it
    // stands; kRefuse above goes by the status alone.
    if (ex->redirects == RedirectPolicy::kAsk && isRedirect(status) &&
        !ex->response.Header("Location").empty()) {
      ex->redirected = true;
      return 0;  // the caller decides before anything more is read
    }
    ex->headComplete = true;
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.Headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // The head goes first, so a caller can refuse the response before any of its body reaches Sink.
  if (!ex->deliverHead()) return 0;
  const auto& max = ex->request->MaxResponseBytes;
  // Checked before the chunk is used: with a limit of 10 and 8 bytes taken, 2 more pass, while 3
  // stop the transfer with none of the 3 passed on.
  if (max && ex->bodyBytes + len > *max) {
    ex->tooLarge = true;
    return 0;
  }
  ex->bodyBytes += len;
  if (ex->request->Sink) {
    ex->sinkErr = ex->request->Sink(std::string_view(data, len));
    return ex->sinkErr ? 0 : len;
  }
  ex->response.Body.append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  Result<size_t> got = ex->request->Source(std::span<char>(buf, size * n));
  if (!got) {
    ex->sourceErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    // The sizes are compared first, as strncasecmp takes one length for both. The first of several
    // equal names wins, and the view returned points into Headers.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

const Error& ErrResponseTooLarge() {
  static const Error err = Error::New("http: response body too large");
  return err;
}

const Error& ErrRedirectsDisabled() {
  static const Error err = Error::New("server redirects disabled");
  return err;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  globalInit();
}

namespace {

// `ref` resolved against `base`; empty when either is not a URL.
std::string resolveURL(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // Setting a second URL on the same handle resolves it against the first: a base path of /a/b
  // with the reference "c" gives /a/c.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
    return {};
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return {};
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// Scheme, host and port of `url` ("https://example.com:443"); empty when it
// is not a URL.
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* out = nullptr;
    // Asking for the default port makes an https URL without a port equal to one that says 443.
    if (curl_url_get(u.get(), part, &out, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) !=
        CURLUE_OK) {
      return {};
    }
    origin += out;
    origin += part == CURLUPART_SCHEME ? "://" : part == CURLUPART_HOST ? ":" : "";
    curl_free(out);
  }
  return origin;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One request; under kAsk a redirect comes back as its head with
// `ex.redirected` set.
Result<HttpResponse> transfer(const HttpClientOptions& options, const Context& ctx,
                              const HttpRequest& request, Exchange& ex) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Error::New("http: could not start libcurl"));

  ex.request = &request;
  ex.ctx = &ctx;
  ex.redirects = options.Redirects;
  ex.easy = easy.get();

  // Zeroed so that the error path can tell by the first byte whether libcurl wrote a message;
  // otherwise curl_easy_strerror supplies a general one.
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  // Other schemes that libcurl may support, such as file, are refused both for the first URL and
  // for redirects it follows.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.Timeout.count()));
  if (options.ConnectTimeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.ConnectTimeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION,
                   options.Redirects == RedirectPolicy::kFollow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // libcurl calls onProgress only while progress reporting is on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  const bool hasBody = request.Source || !request.Body.empty() || request.Method == "POST" ||
                       request.Method == "PUT" || request.Method == "PATCH";
  if (hasBody) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.Source) {
      curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    } else {
      // libcurl keeps this pointer without copying, so the request must live until the transfer is
      // over. The size is given because the body may contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.Body.size()));
    }
  }
  if (request.Method != "GET" && request.Method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.Headers) {
    raw = curl_slist_append(raw, (name + ": " + value).c_str());
  }
  // No "100 Continue" round trip before large or streamed bodies.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), c);
  CURLcode code = CURLE_OK;
  {
    // Wakes the poll below the moment the context ends.
    CURLM* m = multi.get();
    CallbackRegistration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    int running = 1;
    while (!ctx.Done()) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      // A wakeup sent before the poll begins makes it return at once, so a context that ends
      // between the loop's check and this line is not missed. The 1000 ms is an upper bound on one
      // wait.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    // The callback holds the raw multi handle, so it is unregistered before that handle is freed.
    wake.Stop();
  }
  curl_multi_remove_handle(multi.get(), c);

  // The context comes first, since its end can also show up as an abort in libcurl's code.
  if (ctx.Done()) return Fail(ctx.Err());
  if (ex.sourceErr) return Fail(ex.sourceErr);
  if (ex.headErr) return Fail(ex.headErr);
  if (ex.sinkErr) return Fail(ex.sinkErr);
  if (ex.tooLarge) return Fail(ErrResponseTooLarge());
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (ex.redirected) {
    if (options.Redirects != RedirectPolicy::kAsk) return Fail(ErrRedirectsDisabled());
    // The redirect's head, for Do to decide on; its body was never read.
    ex.response.Status = static_cast<int>(status);
    return ex.response;
  }
  if (code != CURLE_OK) {
    HttpTransportError terr;
    terr.Stage = ex.headComplete ? HttpStage::kReceive : HttpStage::kSend;
    terr.Cause = std::string(trim(*errbuf ? errbuf : curl_easy_strerror(code)));
    terr.Detail = "http: " + terr.Cause;
    return Fail(Error::Of(std::move(terr)));
  }
  // An empty body never reached the body callback.
  if (!ex.deliverHead()) return Fail(ex.headErr);
  ex.response.Status = static_cast<int>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
  ex.response.ContentLength = length;
  return std::move(ex.response);
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  if (options_.Redirects != RedirectPolicy::kAsk) {
    Exchange ex;
    return transfer(options_, ctx, request, ex);
  }
  // kAsk: one request at a time, the next one only once the hook agreed.
  const std::string firstOrigin = originOf(request.URL);
  // A copy, because method, body, headers and URL can change from hop to hop while the caller's
  // request stays as it was.
  HttpRequest hop = request;
  for (int requests = 1;; ++requests) {
    Exchange ex;
    Result<HttpResponse> resp = transfer(options_, ctx, hop, ex);
    if (!resp || !ex.redirected) return resp;
    const std::string location(resp->Header("Location"));
    std::string next = resolveURL(hop.URL, location);
    // Unresolvable, the Location goes to the hook as it came, to be refused.
    if (next.empty()) next = location;
    if (!hop.OnRedirect) return Fail(ErrRedirectsDisabled());
    // `requests` counts those already sent, so the first redirect passes 1. Under kAsk a limit on
    // hops is up to the hook.
    if (Error err = hop.OnRedirect(next, requests)) return Fail(err);
    const int status = resp->Status;
    // 307 and 308 keep the method and body, so a POST is sent again with the same Body. A Source
    // may have been read already and cannot be replayed, so it ends the chain unless the change to
    // GET drops it.
    if ((status == 303 && hop.Method != "HEAD") ||
        ((status == 301 || status == 302) && hop.Method == "POST")) {
      hop.Method = "GET";
      hop.Body.clear();
      hop.Source = {};
    } else if (hop.Source) {
      return Fail(Error::New("http: a streamed body cannot be sent again after a redirect"));
    }
    // Compared with the first origin and not the previous one. Once removed, the two headers stay
    // away in later hops, even on a return to the first origin.
    if (originOf(next) != firstOrigin) {
      std::erase_if(hop.Headers, [](const auto& h) {
        return sameName(h.first, "Authorization") || sameName(h.first, "Cookie");
      });
    }
    hop.URL = std::move(next);
  }
}

}  // namespace zelmar::platform
