#include "updates/fetch.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>
#include <optional>

#include "base/defer.h"

namespace zelmar::updates {

namespace {

constexpr int kMaxRequests = 10;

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
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// One request of a chain: what libcurl's callbacks share.
struct hop {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  const FetchReceiver* receiver = nullptr;
  std::string location;
  bool redirect = false;
  bool headDelivered = false;
  Error receiverErr;

  Error deliverHead() {
    headDelivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    return receiver->Head ? receiver->Head(FetchHead{static_cast<int>(status), length}) : Error();
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    h->location.clear();
    return line.size();
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirect(status) && !h->location.empty()) {
      h->redirect = true;
      return 0;  // the redirect's body is of no interest
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && equalFold(trim(line.substr(0, colon)), "location")) {
    h->location = std::string(trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<hop*>(user);
  if (!h->headDelivered) {
    if (Error err = h->deliverHead()) {
      h->receiverErr = err;
      return 0;
    }
  }
  if (h->ctx->Done()) return 0;
  if (h->receiver->Data) {
    if (Error err = h->receiver->Data(std::string_view(data, size * n))) {
      h->receiverErr = err;
      return 0;
    }
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<hop*>(user)->ctx->Done() ? 1 : 0;
}

// One request without following; `h.redirect` tells a redirect apart.
Error runHop(const Context& ctx, const std::string& url, hop& h) {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  Defer cleanup([&] {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  });
  if (!easy || !multi) return Error::New("updates: cannot start a transfer");
  h.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &h);
  curl_multi_add_handle(multi, easy);

  // A cancellation wakes the poll at once instead of at its next time-out.
  CallbackRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  Defer stopWake([&] { wake.Stop(); });
  CURLcode result = CURLE_OK;
  int running = 1;
  while (running) {
    if (ctx.Done()) return ctx.Err();
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return Errorf("updates: GET %s: %s", url, curl_multi_strerror(mc));
    }
    if (!running) break;
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return Errorf("updates: GET %s: %s", url, curl_multi_strerror(mc));
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  wake.Stop();
  if (h.receiverErr) return h.receiverErr;
  if (h.redirect) return {};
  if (ctx.Done()) return ctx.Err();
  if (result != CURLE_OK) {
    return Errorf("updates: GET %s: %s", url,
                  errbuf[0] ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(result)));
  }
  // An empty body never reached the write callback.
  if (!h.headDelivered) return h.deliverHead();
  return {};
}

}  // namespace

RedirectRule TrustedRedirects(std::string manifestURL, Transport transport) {
  return [manifestURL = std::move(manifestURL), transport](const std::string& next,
                                                           int requests) -> Error {
    if (requests < kMaxRequests && AllowedURL(manifestURL, next, transport)) return {};
    return Errorf("update redirect outside trusted origin: %s", next);
  };
}

Fetcher::Fetcher(RedirectRule rule) : rule_(std::move(rule)) {
  globalInit();
}

Error Fetcher::Get(const Context& ctx, const std::string& url,
                   const FetchReceiver& receiver) const {
  std::string current = url;
  for (int requests = 1;; ++requests) {
    if (ctx.Done()) return ctx.Err();
    hop h;
    h.ctx = &ctx;
    h.receiver = &receiver;
    if (Error err = runHop(ctx, current, h)) return err;
    if (!h.redirect) return {};
    auto base = boost::urls::parse_uri(current);
    auto ref = boost::urls::parse_uri_reference(h.location);
    if (!base || !ref) return Errorf("update redirect outside trusted origin: %s", h.location);
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) {
      return Errorf("update redirect outside trusted origin: %s", h.location);
    }
    std::string nextURL(next.buffer());
    if (!rule_) return Errorf("update redirect outside trusted origin: %s", nextURL);
    if (Error err = rule_(nextURL, requests)) return err;
    current = std::move(nextURL);
  }
}

}  // namespace zelmar::updates
