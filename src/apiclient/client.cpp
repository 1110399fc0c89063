/*
 * Sends the service's calls as POST requests and turns what goes wrong into errors fit to show a
 * user. Transcribe and FixScript check their input, call authorized() and check the answer before
 * returning it. authorized() gets a token from Sessions and repeats the call once after a 401,
 * while request() makes a single exchange. For a streamed transcription, request() also runs a
 * Watchdog against silence and a ProgressLines reader, then rewrites the final line as an ordinary
 * response, so status handling and decoding are the same for both forms.
 */
#include "apiclient/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "apiclient/internal/upload.h"
#include "apiclient/sessions.h"
#include "base/defer.h"
#include "logging/logger.h"
#include "platform/loopback.h"
#include "wav/wav.h"

namespace zelmar::apiclient {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The Retry-After header as whole seconds; 0 when absent or not an integer.
int retryAfter(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  // from_chars does not accept a leading plus, so one is removed here and "+5" reads as 5.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole text: "120" gives 120, while "12.5" stops at the dot and gives
  // 0, as do a date and a value too large for int.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// One shared object, so that request() can recognise this failure with Is() after it has come back
// through the HTTP client.
const Error& errUnreadableStream() {
  static const Error err = Error::New("unreadable progress stream");
  return err;
}

// A streamed answer: {"progress":F} lines, then {"status":N,"answer":...}.
class ProgressLines {
 public:
  // `onProgress` is kept by reference and must outlive this object; `alive` is called for every
  // line that parses as an object.
  ProgressLines(const ProgressFunc& onProgress, std::function<void()> alive)
      : onProgress_(onProgress), alive_(std::move(alive)) {}

  // Pieces may end anywhere, so an unfinished line waits in pending_: `{"progress":0.` followed by
  // `5}` and a newline is read as one line. A line is handled only once its newline arrives, the
  // final status line included.
  Error Feed(std::string_view piece) {
    pending_.append(piece);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (Error err = line(std::string_view(pending_).substr(start, nl - start))) return err;
    }
    // Erased once after the loop, because line() is given views into pending_ that would dangle if
    // the text moved under them.
    pending_.erase(0, start);
    // What is limited is the unfinished line left over, not the whole stream, so a long run of
    // short progress lines passes.
    if (pending_.size() > kMaxResponseBytes) return platform::ErrResponseTooLarge();
    return {};
  }

  bool Finished() const { return finished_; }
  int Status() const { return status_; }
  int RetryAfter() const { return retryAfter_; }
  const std::string& Answer() const { return answer_; }

 private:
  Error line(std::string_view text) {
    if (text.empty()) return {};
    Result<boost::json::value> v = json::Parse(text);
    if (!v || !v->is_object()) return errUnreadableStream();
    // Comes after the parse, so blank or unreadable lines do not count as a sign of life.
    alive_();
    const boost::json::object& o = v->get_object();
    // A numeric "progress" decides the kind of line, and anything else must be the final one.
    // Values outside the range are clamped, so 1.2 is reported as 1.0.
    if (const auto* p = o.if_contains("progress"); p && p->is_number()) {
      if (onProgress_) onProgress_(std::clamp(p->to_number<double>(), 0.0, 1.0));
      return {};
    }
    const auto* status = o.if_contains("status");
    const auto* answer = o.if_contains("answer");
    // The status must be written as an integer: 200 is accepted, 200.0 is parsed as a double and
    // refused.
    if (!status || !status->is_int64() || !answer) return errUnreadableStream();
    status_ = static_cast<int>(status->get_int64());
    if (const auto* r = o.if_contains("retryAfter"); r && r->is_int64()) {
      retryAfter_ = static_cast<int>(r->get_int64());
    }
    // Turned back into text so that the caller's decoder sees what it would get from an answer
    // that does not stream; null becomes an empty body.
    answer_ = answer->is_null() ? std::string() : boost::json::serialize(*answer);
    finished_ = true;
    return {};
  }

  const ProgressFunc& onProgress_;
  std::function<void()> alive_;
  std::string pending_;
  bool finished_ = false;
  int status_ = 0;
  int retryAfter_ = 0;
  std::string answer_;
};

// Ends a call that has been quiet for longer than its current limit.
class Watchdog {
 public:
  Watchdog(CancelableContext& call, std::chrono::milliseconds limit)
      : call_(call), limit_(limit), last_(std::chrono::steady_clock::now()) {
    // Started in the constructor body, when every member the thread reads has been initialised.
    thread_ = std::thread([this] { watch(); });
  }
  // done_ is set under the mutex, so the thread cannot miss it between its test and its wait.
  // After the join nothing touches call_, which must therefore outlive this object.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Something arrived; from now on the call may be quiet for `limit`.
  void Alive(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::lock_guard lock(mu_);
    last_ = std::chrono::steady_clock::now();
    if (limit) limit_ = *limit;
    wake_.notify_all();
  }

  // Tells a cancel made by the watchdog from one made by the caller, which look alike on the
  // context.
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      // Worked out anew on each pass, since Alive() may have moved it and a wait can wake without
      // cause. With a 60-second limit, a sign of life at second 50 moves the deadline from 60 to
      // 110.
      auto deadline = last_ + limit_;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Set before the cancel, so whoever sees the call end because of it also finds Fired()
        // true.
        fired_ = true;
        call_.cancel();
        return;
      }
      wake_.wait_until(lock, deadline);
    }
  }

  CancelableContext& call_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point last_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// The code must match exactly, case included.
bool isTarget(std::string_view code) {
  for (const model::TranslateTarget& t : model::TranslateTargets()) {
    if (t.Code == code) return true;
  }
  return false;
}

}  // namespace

// The answer to a request that failed before any response could be read, unless the caller
// cancelled it.
const Error& ErrServerUnavailable() {
  static const Error err = Error::New("Server unavailable");
  return err;
}

// Returned when the watchdog, not the caller, ended the call.
const Error& ErrTranscriptionStalled() {
  static const Error err = Error::New("The speech service stopped making progress");
  return err;
}

const Error& ErrLoginRequired() {
  static const Error err = Error::New("Login required");
  return err;
}

// Only the exact text "true" turns the setting on; "1", "TRUE" and an empty value leave HTTPS
// required.
bool ParseInsecureLocal(std::string_view setting) {
  return setting == "true";
}

Client::Client(std::string base, platform::HttpClient http)
    : base_(std::move(base)), http_(std::move(http)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::New(std::string_view origin,
                                            std::optional<platform::HttpClientOptions> http,
                                            bool insecureLocal,
                                            std::shared_ptr<Credentials> credentials,
                                            ClientOptions options) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed || parsed->encoded_host().empty() || parsed->has_userinfo() || parsed->has_query() ||
      parsed->has_fragment() || !parsed->encoded_path().empty()) {
    return Fail(Error::New("invalid server URL"));
  }
  const std::string scheme = lower(parsed->scheme());
  // Plain http needs both the setting and a loopback host; either one alone is refused.
  if (scheme != "https" && !(scheme == "http" && insecureLocal &&
                             platform::IsLoopbackHost(*parsed, platform::MappedIPv4::kAccept))) {
    return Fail(Error::New("server requires HTTPS"));
  }
  platform::HttpClientOptions httpOptions = http.value_or(platform::HttpClientOptions{});
  // Written after the caller's options are copied, so they cannot turn redirects on and a request
  // stays with the origin checked above.
  httpOptions.Redirects = platform::RedirectPolicy::kRefuse;
  std::unique_ptr<Client> client(
      new Client(std::string(origin), platform::HttpClient(httpOptions)));
  // Zero or a negative value keeps the default limit.
  if (options.TranscriptionStall.count() > 0) client->stall_ = options.TranscriptionStall;
  std::function<Time()> now = options.Now ? options.Now : [] { return Time::Now(); };
  // Sessions is given a plain pointer to the client, so it can be made only now. The client owns
  // it and lives on the heap, so the pointer stays valid when the unique_ptr is moved.
  client->sessions_ =
      std::make_unique<Sessions>(client.get(), std::move(credentials), std::move(now));
  return client;
}

// An HTTP error status comes back as a wire::APIError, which authorized() inspects; other failures
// become plain messages, with the details only in the log.
Error Client::request(const Context& outer, std::string_view path, std::string_view token,
                      const RequestBody& body, const Destination& dest,
                      const Streaming* streaming) const {
  // A context of its own lets the watchdog end this exchange without cancelling the caller's, so
  // outer.Done() still answers whether the caller gave up.
  CancelableContext call = WithCancel(outer);
  Defer endCall([&] { call.cancel(); });
  const Context& ctx = call.ctx;
  platform::HttpRequest req{
      .Method = "POST",
      .URL = base_ + "/v1" + std::string(path),
      .Headers = {{"Content-Type", "application/json"}},
      .MaxResponseBytes = kMaxResponseBytes,
  };
  if (!token.empty()) req.Headers.emplace_back("Authorization", "Bearer " + std::string(token));
  // Declared out here because req.Source reads from it during http_.Do. The file is opened on
  // every call, so a repeat after a 401 sends it from the beginning.
  std::unique_ptr<internal::UploadStream> upload;
  if (const auto* audio = std::get_if<AudioUpload>(&body)) {
    Result<std::unique_ptr<internal::UploadStream>> opened =
        internal::UploadStream::Open(audio->Path, kMaxWavBytes);
    if (!opened) return opened.error();
    upload = std::move(*opened);
    req.Source = [&upload](std::span<char> buf) { return upload->Read(buf); };
  } else if (const auto* encoded = std::get_if<JsonBody>(&body)) {
    req.Body = encoded->Text;
  }

  // Declared after `call`, so it is destroyed first and its thread has ended before the context
  // goes.
  std::optional<Watchdog> watchdog;
  std::optional<ProgressLines> lines;
  std::string plain;  // the body of an answer that does not stream
  bool streamed = false;
  if (streaming) {
    for (const auto& h : streaming->Headers) req.Headers.push_back(h);
    // The first limit runs from here and so includes the upload; OnHead replaces it with the
    // stream's limit once a progress stream begins.
    if (streaming->HeadStall.count() > 0) watchdog.emplace(call, streaming->HeadStall);
    lines.emplace(streaming->OnProgress, [&] {
      if (watchdog) watchdog->Alive();
    });
    req.OnHead = [&](const platform::HttpResponse& head) -> Error {
      std::string type = lower(head.Header("Content-Type"));
      // A prefix test, so parameters after the media type, such as a charset, do not matter. Any
      // other status or type is collected as a plain body.
      streamed = head.Status == 200 && type.starts_with(kProgressMediaType);
      if (streamed && watchdog && streaming->StreamStall.count() > 0) {
        watchdog->Alive(streaming->StreamStall);
      }
      return {};
    };
    req.Sink = [&](std::string_view piece) -> Error {
      if (streamed) return lines->Feed(piece);
      // Checked before appending, so `plain` never grows past the limit.
      if (plain.size() + piece.size() > kMaxResponseBytes) return platform::ErrResponseTooLarge();
      plain.append(piece);
      return {};
    };
  }

  Result<platform::HttpResponse> resp = http_.Do(ctx, req);
  // Asked before the response is looked at, because the watchdog's cancel would otherwise pass for
  // a failed request. If the caller has cancelled too, the caller's reason wins.
  if (watchdog && watchdog->Fired() && !outer.Done()) {
    logging::Warn("apiclient: the service stopped making progress", {{"path", path}});
    return ErrTranscriptionStalled();
  }
  if (resp && streaming) {
    if (!streamed) {
      resp->Body = std::move(plain);
    } else if (!lines->Finished()) {
      // The stream closed without its status line, so there is no answer to give even if progress
      // had reached 1.0.
      logging::Warn("apiclient: progress stream ended early", {{"path", path}});
      return Error::New("Could not read server response");
    } else {
      // The status in the final line replaces the 200 the stream began with, so a 401 or 503 found
      // after streaming started is treated like any other. The headers are cleared so that only
      // the final line's retry time counts.
      resp->Status = lines->Status();
      resp->Body = lines->Answer();
      resp->Headers.clear();
      if (lines->RetryAfter() > 0) {
        resp->Headers.emplace_back("Retry-After", std::to_string(lines->RetryAfter()));
      }
    }
  }
  if (!resp) {
    // The caller's own cancel or timeout comes before any reading of the transport error, which
    // would only be its consequence.
    if (outer.Done()) return outer.Err();
    if (Is(resp.error(), platform::ErrResponseTooLarge())) {
      return Error::New("Server response too large");
    }
    if (Is(resp.error(), errUnreadableStream())) {
      logging::Warn("apiclient: unreadable progress stream",
                    {{"path", path}, {"err", resp.error()}});
      return Error::New("Could not read server response");
    }
    if (Is(resp.error(), platform::ErrResponseTooLarge())) {
      return Error::New("Server response too large");
    }
    const auto* transport = As<platform::HttpTransportError>(resp.error());
    // Failing at this stage means the exchange had got as far as the response, so the message
    // speaks of reading it; failures at other stages are reported as an unavailable server.
    if (transport && transport->Stage == platform::HttpStage::kReceive) {
      logging::Warn("apiclient: reading response failed", {{"path", path}, {"err", resp.error()}});
      return Error::New("Could not read server response");
    }
    logging::Warn("apiclient: request failed", {{"path", path}, {"err", resp.error()}});
    return ErrServerUnavailable();
  }
  if (resp->Status < 200 || resp->Status > 299) {
    wire::APIError apiErr{.Detail = {"server_error", "Server unavailable"},
                          .RequestID = "",
                          .Status = resp->Status,
                          .RetryAfter = 0};
    // A body that is not the service's error form keeps the defaults.
    wire::Decode(resp->Body, apiErr).IgnoreError();
    // Set after decoding, so the values of the response itself replace whatever the body may have
    // put there.
    apiErr.Status = resp->Status;
    apiErr.RetryAfter = retryAfter(resp->Header("Retry-After"));
    if (apiErr.Detail.Message.empty()) apiErr.Detail.Message = "Server unavailable";
    return Error::Of(std::move(apiErr));
  }
  // An empty `dest` means the caller does not want the body, which is then not examined.
  if (dest) {
    if (Error err = dest(resp->Body)) {
      logging::Warn("apiclient: undecodable response", {{"path", path}, {"err", err}});
      return Error::New("Invalid server response");
    }
  }
  return {};
}

Error Client::authorized(const Context& ctx, std::string_view path, const RequestBody& body,
                         const Destination& dest, const Streaming* streaming) const {
  // One limit covers everything below: getting a token, the first attempt, the renewal and the
  // second attempt.
  CancelableContext call = WithTimeout(ctx, kAuthorizedCallLimit);
  Defer end([&] { call.cancel(); });
  Result<std::string> token = sessions_->Ensure(call.ctx, "");
  if (!token) return token.error();
  Error err = request(call.ctx, path, *token, body, dest, streaming);
  const wire::APIError* apiErr = As<wire::APIError>(err);
  // Only a 401 is worth a second attempt. Success and every other failure are returned as they
  // are, so a 503 is not repeated here.
  if (!apiErr || apiErr->Status != 401) return err;

  // The refused token is passed along this time, so Sessions knows which one the service turned
  // down.
  Result<std::string> renewed = sessions_->Ensure(call.ctx, *token);
  if (!renewed) return renewed.error();
  err = request(call.ctx, path, *renewed, body, dest, streaming);
  apiErr = As<wire::APIError>(err);
  // A fresh token was refused as well, so it is marked invalid and the 401 goes to the caller;
  // there is no third attempt.
  if (apiErr && apiErr->Status == 401) sessions_->invalidate(*renewed);
  return err;
}

Result<model::Script> Client::Transcribe(const Context& ctx, std::string_view wavPath,
                                         const ProgressFunc& onProgress) const {
  // Length and size are checked before a token is asked for, so an unsuitable file costs no
  // traffic.
  Result<int64_t> ms = wav::Validate(wavPath);
  if (!ms) return Fail(ms.error());
  if (*ms > kMaxAudioMs) return Fail(Error::New("Audio exceeds 60-minute service limit"));
  struct stat st {};
  const std::string path(wavPath);
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (st.st_size > kMaxWavBytes) return Fail(Error::New("Audio exceeds service size limit"));

  // With a stall limit of 2 minutes, a 30-minute recording may go 10 + 60 = 70 minutes before the
  // stream begins, within authorized()'s overall limit. A repeat after a 401 gets a new watchdog
  // and starts counting afresh.
  Streaming streaming{
      .Headers = {{"Accept", std::string(kProgressMediaType) + ", application/json"}},
      .OnProgress = onProgress,
      .StreamStall = stall_,
      // A service that reports nothing is given time by the audio's length
      // (a slow recogniser takes about a third of real time), and the upload
      // counts in that time: ten minutes and twice the audio by default.
      .HeadStall = stall_ * 5 + std::chrono::milliseconds(*ms) * 2,
  };
  model::Script script;
  if (Error err = authorized(ctx, "/stt/transcribe", AudioUpload{path}, Into(script), &streaming)) {
    return Fail(err);
  }
  // Decoding shows only that the answer has the right form; its contents are checked before anyone
  // uses them.
  if (Error err = wire::ValidateScript(script)) return Fail(err);
  return script;
}

Result<model::Script> Client::FixScript(const Context& ctx, const model::Script& script,
                                        std::string_view targetLanguage) const {
  if (Error err = wire::ValidateScript(script)) return Fail(err);
  // An empty target passes and is sent on as it is.
  if (!targetLanguage.empty() && !isTarget(targetLanguage)) {
    return Fail(Errorf("unsupported translation target %q", targetLanguage));
  }
  JsonBody body = AsJson(wire::ScriptRequest{script, std::string(targetLanguage)});
  // Measured on the encoded JSON, as that is what is sent: field names and escapes count too.
  if (body.Text.size() > kMaxScriptRequestBytes) {
    return Fail(Error::New("Script exceeds service size limit"));
  }
  model::Script fixed;
  if (Error err = authorized(ctx, "/llm/fix-script", body, Into(fixed))) return Fail(err);
  if (Error err = wire::ValidateScript(fixed)) return Fail(err);
  // Comes before the loop, which reads both lists by the same index.
  if (fixed.Segments.size() != script.Segments.size()) {
    return Fail(Error::New("Cleanup changed segment count"));
  }
  for (size_t i = 0; i < fixed.Segments.size(); ++i) {
    const model::SubtitleSegment& got = fixed.Segments[i];
    const model::SubtitleSegment& sent = script.Segments[i];
    // Text may change, but each segment must keep its place, ID and times: one sent as 1200 to
    // 2500 ms and returned as 1200 to 2600 rejects the whole script.
    if (got.ID != sent.ID || got.StartMs != sent.StartMs || got.EndMs != sent.EndMs) {
      return Fail(Error::New("Cleanup changed segment identity or timing"));
    }
  }
  for (const model::ScriptWarning& w : fixed.Warnings) {
    // With "de" requested, a warning for "fr" or for no language rejects the answer; with no
    // target, every warning must have an empty one.
    if (w.TargetLanguage != targetLanguage) {
      return Fail(Error::New("Cleanup returned a warning for another target language"));
    }
  }
  return fixed;
}

}  // namespace zelmar::apiclient
