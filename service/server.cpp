/*
 * Runs a loopback HTTP service that signs users in and out, transcribes uploaded audio, cleans
 * scripts and hands out release files. Server::Start binds an acceptor and runs one io_context on
 * several threads; an accepted socket becomes a Session, kept alive by its pending handlers. The
 * Session reads the head alone, checks framing, Host, route, size, token and slot, and only then
 * reads the body and passes it to a ServerCore method that returns a Reply. Sessions share
 * ServerCore's token store, slot counter and life context, which Stop cancels before it joins the
 * threads.
 */
#include "service/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "logging/logger.h"
#include "model/model.h"
#include "service/audio_base64.h"
#include "service/cleanup.h"
#include "service/cues.h"
#include "service/listen.h"
#include "service/releases.h"
#include "service/tokens.h"
#include "service/wav_upload.h"
#include "wire/wire.h"

namespace zelmar::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Caps the body of a GET or HEAD for a release path; such a body is read so that the connection
// can be reused, but its content is ignored.
constexpr size_t kMaxOtherBody = 64 * 1024;
constexpr size_t kReadChunk = 256 * 1024;
// After an early refusal, what the client still sends is read and dropped
// (so the refusal is not lost to a reset), up to this much and this long.
constexpr size_t kMaxDrainBytes = kMaxTranscribeBody + 1024 * 1024;
// Renewed before each drain read, so it limits the silence between reads, not the whole drain.
constexpr std::chrono::seconds kDrainIdle{5};

enum class Route { kNotFound, kWrongMethod, kLogin, kLogout, kTranscribe, kFixScript, kUpdate };

// For the two refusal routes the other fields are false and 0; onHead answers those routes before
// it looks at either field.
struct RouteInfo {
  Route route;
  bool authorized;
  size_t bodyLimit;
};

// The path is matched before the method, so a known path with the wrong verb gives kWrongMethod
// (405) and only an unknown path gives kNotFound (404).
RouteInfo classify(http::verb method, std::string_view path) {
  struct Entry {
    std::string_view path;
    Route route;
    bool authorized;
    size_t bodyLimit;
  };
  // A new POST route needs a row here, a Route value and a case in Session::onBody; without the
  // case, onBody reaches its default branch and aborts the process.
  static constexpr Entry kPosts[] = {
      {"/v1/auth/login", Route::kLogin, false, kMaxLoginBody},
      {"/v1/auth/logout", Route::kLogout, true, kMaxLoginBody},
      {"/v1/stt/transcribe", Route::kTranscribe, true, kMaxTranscribeBody},
      {"/v1/llm/fix-script", Route::kFixScript, true, kMaxScriptRequestBytes},
  };
  for (const Entry& e : kPosts) {
    if (path != e.path) continue;
    if (method != http::verb::post) return {Route::kWrongMethod, false, 0};
    return {e.route, e.authorized, e.bodyLimit};
  }
  if (IsReleasePath(path)) {
    if (method != http::verb::get && method != http::verb::head) {
      return {Route::kWrongMethod, false, 0};
    }
    return {Route::kUpdate, false, kMaxOtherBody};
  }
  return {Route::kNotFound, false, 0};
}

// Without a '?', find returns npos and substr keeps the whole target. "/v1/auth/login?x=1" gives
// "/v1/auth/login". The view points into the argument, so the caller must copy it if it is to
// outlive the request.
std::string_view pathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The token of an "Authorization: Bearer <token>" header, or empty.
std::string_view bearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is 7 characters with its blank, and the header must be longer than that. "Bearer
  // abc" passes with 10 and leaves "abc"; "Bearer " alone gives an empty token.
  if (header.size() <= kScheme.size() || !EqualFoldASCII(header.substr(0, 7), kScheme)) return {};
  std::string_view token = header.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return token;
}

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Why the end of a request's body cannot be known for certain (RFC 9112
// sections 6.1 and 6.3), or empty: only "chunked" alone is decoded here, never together
// with Content-Length, and never in HTTP/1.0. Such a request is refused and
// its connection closed, so no bytes after its head run as another request.
std::optional<std::string_view> framingFault(const http::request_header<>& head) {
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  // Beast holds the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (head.version() < 11) return "Transfer-Encoding is not allowed in HTTP/1.0";
  if (head.count(http::field::content_length) > 0) {
    return "Transfer-Encoding and Content-Length together";
  }
  // Counted across all Transfer-Encoding lines, not per line: "chunked, chunked" and two separate
  // "chunked" lines both give 2, a list without tokens gives 0, and each of these is refused.
  int codings = 0;
  for (auto it = first; it != last; ++it) {
    http::opt_token_list list(it->value());
    if (!http::validate_list(list)) return "Malformed Transfer-Encoding";
    for (auto coding : list) {
      if (!beast::iequals(coding, "chunked")) return "Unsupported transfer coding";
      ++codings;
    }
  }
  if (codings != 1) return "Transfer-Encoding must be chunked alone";
  return std::nullopt;
}

// A file name directly inside the updates folder: no folders, no hidden files.
bool safeFileName(std::string_view name) {
  // The leading-dot test also rejects "." and "..". The name is compared as it came, without
  // percent-decoding, so "a%20b" fails on the percent sign.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool isTranslationTarget(std::string_view code) {
  for (const model::TranslateTarget& t : model::TranslateTargets()) {
    if (t.Code == code) return true;
  }
  return false;
}

// What a handler answers: a status, a JSON body (or none) and extra headers.
struct Reply {
  http::status status = http::status::ok;
  // Holds finished JSON. When empty, send sets no Content-Type and the streamed form writes null
  // as the answer.
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;
};

// The code is the fixed word a client can test and the message is for people; the request id is
// repeated in the body, as it is in the X-Request-Id header.
Reply errorReply(http::status status, std::string_view code, std::string_view message,
                 std::string_view requestId) {
  wire::APIError err;
  err.Detail = {std::string(code), std::string(message)};
  err.RequestID = std::string(requestId);
  return Reply{status, json::Encode(err), {}};
}

Reply jsonReply(std::string body) {
  return Reply{http::status::ok, std::move(body), {}};
}

// One of the transcription slots, held from the head of an upload until
// its answer is ready.
class Slot {
 public:
  explicit Slot(std::atomic<int>& taken) : taken_(&taken) {}
  // Takes over the counter and leaves null behind, so the moved-from Slot does not give the same
  // place back a second time.
  Slot(Slot&& o) noexcept : taken_(std::exchange(o.taken_, nullptr)) {}
  // Assignment is deleted because it would have to release the place already held; std::optional's
  // emplace and reset do that through the destructor.
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (taken_) taken_->fetch_sub(1);
  }

 private:
  std::atomic<int>* taken_;
};

// Decoded audio ready for the recogniser, or the refusal that stops it.
struct Upload {
  std::string File;  // the WAV file's bytes, which Audio points into
  PcmAudio Audio;
  // Empty when the caller named no language, or one longer than 8 bytes.
  std::string Language;
  // When set, File and Audio must not be used; onBody sends this reply instead of calling
  // transcribe.
  std::optional<Reply> Refusal;
};

// What sessions share: the options, tokens, the transcription slot and the
// server's lifetime.
struct ServerCore {
  explicit ServerCore(ServerOptions o)
      : options(std::move(o)),
        tokens(options.TokenLifetime, options.Now),
        life(WithCancel(Context::Background())),
        acceptor(ioc) {}

  void accept();
  // Takes a transcription slot into `slot`; false when all are taken.
  bool takeTranscriptionSlot(std::optional<Slot>& slot) {
    // Adds first and checks the old value, so two threads cannot both take the last place. With a
    // limit of 1, the first caller sees 0 and keeps the slot; the second sees 1 and takes its own
    // addition back. A limit of 0 or less counts as 1.
    if (transcribing.fetch_add(1) >= std::max(1, options.MaxTranscriptions)) {
      transcribing.fetch_sub(1);
      return false;
    }
    // From here on the Slot owns the addition made above and its destructor undoes it, so no other
    // path may subtract for it.
    slot.emplace(transcribing);
    return true;
  }

  Reply login(std::string_view body, std::string_view requestId);
  Reply logout(std::string_view token, std::string_view requestId);
  // Reads an upload's body into audio.
  Upload readUpload(std::string body, std::string_view requestId);
  // `ctx` ends when the server stops or the client hangs up.
  Reply transcribe(const Context& ctx, const Upload& upload, std::string_view requestId,
                   const SpeechProgress& progress);
  Reply fixScript(std::string_view body, std::string_view requestId);

  // Sessions use the members above ioc; ioc goes first at destruction, and
  // with it every session still queued in it.
  ServerOptions options;
  TokenStore tokens;
  // Must stay above ioc: a Session destroyed together with ioc may still hold a Slot, whose
  // destructor writes to this counter.
  std::atomic<int> transcribing{0};
  CancelableContext life;  // ends at Stop, and with it a transcription in progress
  // Lets Stop be called both by the owner and by ~Server while its work is done once.
  std::once_flag stopped;
  uint16_t port = 0;
  asio::io_context ioc;
  // Built from ioc, so it has to be declared after it; it is then also destroyed before it.
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
};

}  // namespace

// Session works on ServerCore, so Impl adds nothing but the name under which Server owns the
// shared state.
struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

namespace {

// One connection: requests one after another, each checked at its head.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void Run() { readHead(); }

 private:
  void readHead() {
    // A Beast parser serves one message, so each request gets a new one. buffer_ is kept, because
    // it may already hold the start of the next request.
    head_.emplace();
    head_->header_limit(kMaxHeaderBytes);
    // The route's own cap is applied once the head is known.
    head_->body_limit(boost::none);
    body_.reset();
    slot_.reset();
    stream_.expires_after(server_.options.IdleTimeout);
    http::async_read_header(
        stream_, buffer_, *head_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    // What is not HTTP is answered once; a peer that left or went quiet is not.
    bool malformed =
        ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (ec && !malformed) return close();
    // Made before the first check, so refusals carry an id as well. If no random bytes can be had,
    // the request goes on with "unknown" rather than failing.
    Result<std::string> id = RandomHex(8);
    requestId_ = id ? *id : std::string("unknown");
    started_ = std::chrono::steady_clock::now();
    if (malformed) {
      // A kept-alive connection still has the previous request's method and path here; clearing
      // them keeps those out of the log line for this one.
      method_.clear();
      path_.clear();
      return refuse(errorReply(http::status::bad_request, "invalid_request", "Malformed request",
                               requestId_));
    }
    const auto& req = head_->get();
    method_ = std::string(req.method_string());
    path_ = std::string(pathOf(req.target()));
    info_ = classify(req.method(), path_);
    // Comes before the route checks, so a request whose body end is uncertain is refused whatever
    // its path. The answer goes through refuse, which never reads another request from this
    // connection.
    if (auto fault = framingFault(req)) {
      return refuse(errorReply(http::status::bad_request, "invalid_request", *fault, requestId_));
    }
    // RFC 9112 section 3.2: exactly one Host in HTTP/1.1, at most one before, and
    // a host at that.
    size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
      return refuse(errorReply(http::status::bad_request, "invalid_request",
                               "Request must carry exactly one Host", requestId_));
    }
    if (hosts == 1 && !ValidHostField(req[http::field::host])) {
      return refuse(
          errorReply(http::status::bad_request, "invalid_request", "Invalid Host", requestId_));
    }

    switch (info_.route) {
      case Route::kNotFound:
        return refuse(errorReply(http::status::not_found, "not_found", "Not found", requestId_));
      case Route::kWrongMethod: {
        Reply r = errorReply(http::status::method_not_allowed, "method_not_allowed",
                             "Method not allowed", requestId_);
        // A 405 answer has to name the allowed methods. The path decides which list applies, since
        // kWrongMethod no longer tells which entry matched.
        r.headers.emplace_back(http::field::allow, IsReleasePath(path_) ? "GET, HEAD" : "POST");
        return refuse(std::move(r));
      }
      default:
        break;
    }
    // Refuses by the declared length before any of the body is read. A chunked body declares none
    // and passes here; the limit set in readBody stops it while it arrives.
    if (auto length = head_->content_length(); length && *length > info_.bodyLimit) {
      return refuse(tooLarge());
    }
    if (info_.authorized) {
      // Copied, because the head is moved into the body parser later and logout needs the token
      // after that.
      token_ = std::string(bearerToken(req[http::field::authorization]));
      if (!server_.tokens.Check(token_)) return refuse(unauthorized());
    }
    // The slot is taken after the token check, so a caller without a session cannot occupy the
    // recogniser, and before the body is read, so a busy service answers without taking in the
    // upload first.
    if (info_.route == Route::kTranscribe) {
      if (!server_.takeTranscriptionSlot(slot_))
        return refuse(busy("The speech recogniser is busy; try again shortly"));
    }
    // The client holds its body back until it sees the 100 answer. Sending it only now means that
    // every check above could still refuse before the upload starts.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(stream_, *cont,
                               [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    // The new parser takes over the parsed head and the framing state, so reading goes on at the
    // first body byte. head_ is of no use after the move and is cleared.
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(info_.bodyLimit);
    // Reads are as large as the buffer's free room; a buffer sized for the
    // head would read an upload a kilobyte at a time.
    buffer_.reserve(kReadChunk);
    // Set once for the whole body: the deadline is not renewed as parts of it arrive.
    stream_.expires_after(server_.options.IdleTimeout);
    http::async_read(
        stream_, buffer_, *body_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  // Ends the reading part of a request. The body limit is answered with 413 and a drain, since
  // unread bytes may follow; other errors close the connection without an answer.
  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return refuse(tooLarge());
    if (ec) return close();
    http::request<http::string_body> req = body_->release();
    body_.reset();
    bool keepAlive = req.keep_alive();
    // Handled apart from the switch because a file is written from disk as its own response type
    // and does not fit in a Reply.
    if (info_.route == Route::kUpdate) return sendFile(req, keepAlive);
    // The handlers block this thread; transcription, the one long one,
    // holds the single slot, so the other threads keep serving.
    Reply reply;
    switch (info_.route) {
      case Route::kLogin:
        reply = server_.login(req.body(), requestId_);
        break;
      case Route::kLogout:
        reply = server_.logout(token_, requestId_);
        break;
      case Route::kTranscribe: {
        Upload upload = server_.readUpload(std::move(req.body()), requestId_);
        if (upload.Refusal) {
          reply = std::move(*upload.Refusal);
        } else if (acceptsProgress(req)) {
          // The streamed form writes its own answer and releases the slot itself, so it leaves
          // before the send below.
          return transcribeWithProgress(upload, keepAlive);
        } else {
          reply = watchingPeer(
              [&](const Context& ctx) { return server_.transcribe(ctx, upload, requestId_, {}); });
        }
        // Given back before the answer is sent, so a slow reader does not hold the recogniser.
        slot_.reset();
        break;
      }
      case Route::kFixScript:
        reply = server_.fixScript(req.body(), requestId_);
        break;
      default:
        std::abort();  // classify only routes the cases above
    }
    send(std::move(reply), keepAlive ? After::kNextRequest : After::kClose);
  }

  // Decoding can take many minutes; a client that hangs up meanwhile (a
  // cancelled job, its own time-out) must not keep the recogniser, so a
  // watcher ends the decoding when the peer closes its side.
  template <class Work>
  Reply watchingPeer(const Work& work) {
    // A child of the life context: it ends when the server stops, and the watcher can end it alone
    // without touching other requests.
    CancelableContext call = WithCancel(server_.life.ctx);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    // Without an eventfd the watcher could not be woken, so the work runs unwatched; Stop still
    // ends it through the parent context.
    if (wake < 0) return work(call.ctx);
    int fd = stream_.socket().native_handle();
    std::thread watcher([&call, fd, wake] {
      // Data from the client is not asked for on the socket, so a following request sent early
      // does not wake the poll. A client that shuts down only its sending side counts as gone. The
      // second entry is how this thread ends the watcher.
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) call.cancel();
    });
    Reply reply = work(call.ctx);
    // An eventfd takes exactly 8 bytes; any non-zero count makes it readable and ends the poll.
    uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // The watcher uses call, fd and wake, so it has to finish before wake is closed and call goes
    // out of scope.
    watcher.join();
    ::close(wake);
    return reply;
  }

  static bool acceptsProgress(const http::request<http::string_body>& req) {
    return std::string_view(req[http::field::accept]).find(kProgressMediaType) !=
           std::string_view::npos;
  }

  // The answer as a stream of JSON lines: {"progress":F} now and then (at
  // least every kProgressHeartbeat, so a client can tell a stalled service),
  // then {"status":N,"answer":...} with what the plain answer would have
  // been. The connection carries nothing else while it lasts.
  void transcribeWithProgress(const Upload& upload, bool keepAlive) {
    // The head goes out before decoding starts, so its status is 200 even if recognition fails
    // later; the real status is in the last line.
    http::response<http::empty_body> head{http::status::ok, 11};
    commonHeaders(head);
    head.set(http::field::content_type, kProgressMediaType);
    head.keep_alive(keepAlive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    beast::error_code ec;
    auto& socket = stream_.socket();
    http::write_header(socket, serializer, ec);
    std::mutex mu;
    std::condition_variable moved;
    double share = 0;
    bool finished = false;
    Reply reply;
    // Decoding gets its own thread so that this one can write the heartbeats. share, finished and
    // reply are passed between the two under mu.
    std::thread decoding([&] {
      Reply r = watchingPeer([&](const Context& ctx) {
        return server_.transcribe(ctx, upload, requestId_, [&](double f) {
          std::lock_guard lock(mu);
          share = f;
          moved.notify_all();
        });
      });
      std::lock_guard lock(mu);
      reply = std::move(r);
      finished = true;
      moved.notify_all();
    });
    auto line = [&](const std::string& text) {
      // After the first failed write the later ones are skipped, but the loop still runs until
      // decoding has finished, because that thread uses this function's locals.
      if (ec) return;
      asio::write(socket, http::make_chunk(asio::buffer(text)), ec);
    };
    {
      std::unique_lock lock(mu);
      // No share equals -1, so the first pass differs from the initial 0 and sends a progress line
      // at once.
      double sent = -1;
      while (true) {
        // The last share is told before the answer, even when both came at once.
        if (share != sent) {
          sent = share;
          // Rounded down to three places: 0.5678 gives 0.567, and 0.9996 gives 0.999, so 1 is not
          // shown before the share reaches it.
          std::string text =
              "{\"progress\":" + json::Encode(std::floor(sent * 1000) / 1000) + "}\n";
          // The lock is dropped while writing, so a slow client does not hold up the progress
          // callback. The share may change meanwhile, hence the continue, which compares again
          // before it looks at finished.
          lock.unlock();
          line(text);
          lock.lock();
          continue;
        }
        if (finished) break;
        moved.wait_for(lock, kProgressHeartbeat);
        if (!finished && share == sent) sent = -1;  // a heartbeat repeats the share
      }
    }
    // After the join, reply can be read without the lock.
    decoding.join();
    slot_.reset();
    std::string last = "{\"status\":" + std::to_string(static_cast<int>(reply.status));
    for (const auto& [field, value] : reply.headers) {
      // The header value is a plain count of seconds, so it is appended unquoted and becomes a
      // JSON number.
      if (field == http::field::retry_after) last += ",\"retryAfter\":" + value;
    }
    // The body is already encoded JSON and is inserted as it is, not as a quoted string.
    last += ",\"answer\":" + (reply.body.empty() ? std::string("null") : reply.body) + "}\n";
    line(last);
    if (!ec) asio::write(socket, http::make_chunk_last(), ec);
    logging::Info("service: request", {{"method", method_},
                                       {"path", path_},
                                       {"status", static_cast<int>(reply.status)},
                                       {"streamed", true},
                                       {"requestId", requestId_},
                                       {"ms", static_cast<int64_t>(elapsedMs())}});
    if (ec || !keepAlive) return close();
    readHead();
  }

  // ReleasesDir, when set, decides alone; UpdatesDir is looked at only when it is empty. If
  // neither yields a path, path stays empty and the answer is 404. These refusals may keep the
  // connection, because the body has already been read.
  void sendFile(const http::request<http::string_body>& req, bool keepAlive) {
    std::string path;
    if (!server_.options.ReleasesDir.empty()) {
      ReleaseAnswer a = ResolveRelease(server_.options.ReleasesDir, path_);
      if (a.What == ReleaseAnswer::Kind::kRedirect) {
        Reply r{http::status::found, {}, {{http::field::location, a.Location}}};
        return send(std::move(r), keepAlive ? After::kNextRequest : After::kClose);
      }
      path = a.Path;
    } else if (std::string name = path_.substr(std::string_view("/update/").size());
               path_.starts_with("/update/") && !server_.options.UpdatesDir.empty() &&
               safeFileName(name)) {
      path = server_.options.UpdatesDir + "/" + name;
    }
    if (path.empty()) {
      return send(errorReply(http::status::not_found, "not_found", "Not found", requestId_),
                  keepAlive ? After::kNextRequest : After::kClose);
    }
    beast::error_code ec;
    http::file_body::value_type file;
    std::error_code kind;
    // A folder opens like a file but cannot be read.
    if (std::filesystem::is_regular_file(path, kind)) {
      file.open(path.c_str(), beast::file_mode::scan, ec);
    } else {
      ec = beast::errc::make_error_code(beast::errc::no_such_file_or_directory);
    }
    if (ec) {
      return send(errorReply(http::status::not_found, "not_found", "Not found", requestId_),
                  keepAlive ? After::kNextRequest : After::kClose);
    }
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
    res->set(http::field::content_type,
             path.ends_with(".json") ? "application/json" : "application/octet-stream");
    commonHeaders(*res);
    res->keep_alive(keepAlive);
    if (req.method() == http::verb::head) {
      // A HEAD answer needs the same headers as the GET, including the length, but no content. The
      // headers are copied to a response without a body and the file size is set by hand.
      auto headOnly = std::make_shared<http::response<http::empty_body>>(res->base());
      headOnly->content_length(file.size());
      return write(headOnly, keepAlive ? After::kNextRequest : After::kClose);
    }
    res->body() = std::move(file);
    // Takes Content-Length from the body, so the file must be in place first.
    res->prepare_payload();
    write(res, keepAlive ? After::kNextRequest : After::kClose);
  }

  Reply tooLarge() const {
    std::string_view message = "Request body too large";
    if (info_.route == Route::kTranscribe) message = "Audio exceeds service size limit";
    if (info_.route == Route::kFixScript) message = "Script exceeds service size limit";
    return errorReply(http::status::payload_too_large, "too_large", message, requestId_);
  }

  Reply unauthorized() const {
    Reply r = errorReply(http::status::unauthorized, "unauthorized",
                         "Session expired; sign in again", requestId_);
    r.headers.emplace_back(http::field::www_authenticate, "Bearer error=\"invalid_token\"");
    return r;
  }

  Reply busy(std::string_view message) const {
    Reply r = errorReply(http::status::service_unavailable, "busy", message, requestId_);
    r.headers.emplace_back(http::field::retry_after,
                           std::to_string(server_.options.BusyRetryAfter.count()));
    return r;
  }

  enum class After { kNextRequest, kClose, kDrain };

  // An answer given before the body was read: the connection cannot carry
  // another request, and what the client still sends is dropped.
  void refuse(Reply reply) {
    // Released before the answer and the drain, which may last far longer than the request needed
    // the slot.
    slot_.reset();
    send(std::move(reply), After::kDrain);
  }

  template <class Message>
  void commonHeaders(Message& res) const {
    res.set(http::field::server, "zelmar-service");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Request-Id", requestId_);
  }

  void send(Reply reply, After after) {
    auto res = std::make_shared<http::response<http::string_body>>(reply.status, 11);
    commonHeaders(*res);
    for (auto& [field, value] : reply.headers) res->set(field, value);
    if (!reply.body.empty()) res->set(http::field::content_type, "application/json");
    // The logic below relies on this order: prepare_payload sets the length from the finished
    // body.
    res->body() = std::move(reply.body);
    res->keep_alive(after == After::kNextRequest);
    res->prepare_payload();
    write(res, after);
  }

  // Logs when the answer is ready, so the time excludes the sending. The handler holds res because
  // async_write only refers to the message, which must live until the write ends.
  template <class Response>
  void write(std::shared_ptr<Response> res, After after) {
    logging::Info("service: request", {{"method", method_},
                                       {"path", path_},
                                       {"status", static_cast<int>(res->result_int())},
                                       {"requestId", requestId_},
                                       {"ms", static_cast<int64_t>(elapsedMs())}});
    stream_.expires_after(server_.options.IdleTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, after](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        switch (after) {
                          case After::kNextRequest:
                            return self->readHead();
                          case After::kClose:
                            return self->close();
                          case After::kDrain:
                            return self->drain();
                        }
                      });
  }

  void drain() {
    beast::error_code ignored;
    // Closing the sending side lets the client see the end of the answer while its remaining bytes
    // are still being received.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drainSome();
  }

  void drainSome() {
    // Checked before each read, so the total can pass the limit by at most one scratch buffer.
    if (drained_ >= kMaxDrainBytes) return close();
    stream_.expires_after(kDrainIdle);
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->drained_ += n;
                              self->drainSome();
                            });
  }

  void close() {
    // Frees the slot at once instead of waiting for the last shared_ptr to go.
    slot_.reset();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  long long elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started_)
        .count();
  }

  ServerCore& server_;
  beast::tcp_stream stream_;
  // Lives as long as the connection; bytes read past one message stay here for the next.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::optional<Slot> slot_;
  RouteInfo info_{Route::kNotFound, false, 0};
  std::string token_;
  std::string requestId_;
  std::string method_;
  std::string path_;
  // Set when a head has arrived, so waiting on an idle connection is not counted in the logged
  // time.
  std::chrono::steady_clock::time_point started_;
  size_t drained_ = 0;
  std::array<char, 64 * 1024> scratch_{};
};

}  // namespace

void ServerCore::accept() {
  // Each socket gets its own strand: several threads run the io_context, but the handlers of one
  // connection never overlap, so Session needs no lock for its fields.
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    // A cancelled or closed acceptor ends the chain. Other errors concern one connection, so the
    // next accept is still started.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) std::make_shared<Session>(*this, std::move(socket))->Run();
    accept();
  });
}

Reply ServerCore::login(std::string_view body, std::string_view requestId) {
  wire::Login creds;
  if (wire::Decode(body, creds)) {
    return errorReply(http::status::bad_request, "invalid_request",
                      "Request body must be a JSON object with username and password", requestId);
  }
  std::string username(trimBlanks(creds.Username));
  // A blank name, an unknown one and a wrong password get the same answer, so it does not tell
  // which names exist. Only the name is trimmed; the password is checked as sent.
  if (username.empty() || !options.Users.Verify(username, creds.Password)) {
    logging::Info("service: sign-in refused", {{"requestId", requestId}});
    return errorReply(http::status::unauthorized, "invalid_credentials",
                      "Invalid username or password", requestId);
  }
  Result<TokenGrant> grant = tokens.Issue(username);
  if (!grant) {
    logging::Error("service: token not issued",
                   {{"requestId", requestId}, {"error", grant.error()}});
    return errorReply(http::status::internal_server_error, "server_error",
                      "Could not start a session", requestId);
  }
  logging::Info("service: signed in", {{"user", username}, {"requestId", requestId}});
  wire::Session session{grant->Token, username, grant->ExpiresAt};
  return jsonReply(json::Encode(session));
}

Reply ServerCore::logout(std::string_view token, std::string_view requestId) {
  // The token passed at the head, but it may have expired or been revoked by another request
  // before the body was read, so this can still fail.
  if (!tokens.Revoke(token)) {
    Reply r = errorReply(http::status::unauthorized, "unauthorized",
                         "Session expired; sign in again", requestId);
    r.headers.emplace_back(http::field::www_authenticate, "Bearer error=\"invalid_token\"");
    return r;
  }
  return Reply{http::status::no_content, {}, {}};
}

// Each step either fills part of the Upload or returns it with Refusal set. The cheap size test
// comes before decoding, the exact one after it, and the duration is tested once the WAV header
// has been parsed.
Upload ServerCore::readUpload(std::string body, std::string_view requestId) {
  Upload out;
  auto invalid = [&](std::string_view code, std::string_view message) {
    out.Refusal = errorReply(http::status::bad_request, code, message, requestId);
    return std::move(out);
  };
  auto refuse = [&](Reply r) {
    out.Refusal = std::move(r);
    return std::move(out);
  };
  Result<boost::json::value> doc = json::Parse(body);
  std::string().swap(body);  // the upload is held once, not twice
  const boost::json::string* encoded = nullptr;
  if (doc && doc->is_object()) {
    // Names match without regard to case, and when one occurs twice the last usable value wins. A
    // value of the wrong type is passed over as if absent.
    for (const auto& member : doc->get_object()) {
      if (json::EqualFoldNames(member.key(), "audioBase64") && member.value().is_string()) {
        encoded = &member.value().get_string();
      }
      // The spoken language, when the caller knows it.
      if (json::EqualFoldNames(member.key(), "language") && member.value().is_string() &&
          member.value().get_string().size() <= 8) {
        out.Language = std::string(member.value().get_string());
      }
    }
  }
  if (encoded == nullptr) {
    return invalid("invalid_request", "Request body must be a JSON object with audioBase64");
  }
  // Four Base64 characters carry at most three bytes, and padding can make this estimate up to 2
  // too high: a 4-byte file takes 8 characters, estimated at 6. The + 2 keeps a file of exactly
  // the maximum from being refused here.
  if (encoded->size() / 4 * 3 > kMaxWavBytes + 2) {
    return refuse(errorReply(http::status::payload_too_large, "too_large",
                             "Audio exceeds service size limit", requestId));
  }
  Result<std::string> file = DecodeAudioBase64(std::string_view(*encoded));
  // Frees the JSON tree before the audio is parsed. encoded pointed into it and must not be used
  // from here on.
  doc = boost::json::value();
  if (!file) return invalid("invalid_audio", "audioBase64 is not valid Base64");
  if (file->size() > kMaxWavBytes) {
    return refuse(errorReply(http::status::payload_too_large, "too_large",
                             "Audio exceeds service size limit", requestId));
  }
  // Moved into place before parsing, because the parsed audio points into these bytes.
  out.File = std::move(*file);
  Result<PcmAudio> audio = ParseWavUpload(out.File);
  if (!audio) return invalid("invalid_audio", audio.error().Message());
  if (audio->DurationMs > kMaxAudioMs) {
    return refuse(errorReply(http::status::payload_too_large, "too_long",
                             "Audio exceeds 60-minute service limit", requestId));
  }
  out.Audio = std::move(*audio);
  return out;
}

Reply ServerCore::transcribe(const Context& ctx, const Upload& upload, std::string_view requestId,
                             const SpeechProgress& progress) {
  const PcmAudio* audio = &upload.Audio;
  auto began = std::chrono::steady_clock::now();
  Result<Transcription> heard =
      options.Speech->Transcribe(ctx, audio->Samples, upload.Language, progress);
  if (!heard) {
    const Error& failure = heard.error();
    // ctx is a child of life, so it has ended in both cases; only the state of life tells a client
    // that left from a server that stops. The causes are looked at only after a failure: a result
    // that came in spite of a cancellation is answered normally.
    if (ctx.Done() && !life.ctx.Done()) {
      // Nobody reads this answer; the log says why the decoding stopped.
      logging::Info("service: transcription abandoned by the client", {{"requestId", requestId}});
      return errorReply(http::status::service_unavailable, "abandoned",
                        "The client closed the connection", requestId);
    }
    if (life.ctx.Done()) {
      Reply r = errorReply(http::status::service_unavailable, "shutting_down",
                           "The service is shutting down", requestId);
      r.headers.emplace_back(http::field::retry_after,
                             std::to_string(options.BusyRetryAfter.count()));
      return r;
    }
    logging::Error("service: recognition failed", {{"requestId", requestId}, {"error", failure}});
    return errorReply(http::status::internal_server_error, "stt_failed",
                      "Speech recognition failed", requestId);
  }
  const std::vector<RecognizedWord>* words = &heard->Words;
  model::Script script;
  script.Segments = GroupCues(*words, audio->DurationMs);
  script.Language = heard->Language.empty() ? "unknown" : heard->Language;
  logging::Info("service: transcribed",
                {{"requestId", requestId},
                 {"audioMs", audio->DurationMs},
                 {"words", words->size()},
                 {"segments", script.Segments.size()},
                 {"ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - began)
                                                 .count())}});
  if (script.Segments.empty()) {
    return errorReply(http::status::unprocessable_entity, "no_speech",
                      "No speech was recognised in the audio", requestId);
  }
  return jsonReply(json::Encode(script));
}

Reply ServerCore::fixScript(std::string_view body, std::string_view requestId) {
  wire::ScriptRequest req;
  if (wire::Decode(body, req)) {
    return errorReply(http::status::bad_request, "invalid_request",
                      "Request body must be a JSON object with script and targetLanguage",
                      requestId);
  }
  // An empty target is accepted and passed on to CleanScript; only a non-empty one must be in the
  // list.
  if (!req.TargetLanguage.empty() && !isTranslationTarget(req.TargetLanguage)) {
    return errorReply(http::status::bad_request, "unsupported_language",
                      Sprintf("unsupported translation target %q", req.TargetLanguage), requestId);
  }
  if (Error err = wire::ValidateScript(req.Script)) {
    return errorReply(http::status::bad_request, "invalid_script", err.Message(), requestId);
  }
  model::Script cleaned = CleanScript(req.Script, req.TargetLanguage);
  std::string text = json::Encode(cleaned);
  // Measured on the encoded answer, not on the request, which had its own limit while it was read;
  // hence 422 here and 413 there.
  if (text.size() > kMaxAnswerBytes) {
    return errorReply(http::status::unprocessable_entity, "too_large",
                      "Script exceeds service size limit", requestId);
  }
  return jsonReply(std::move(text));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  if (options.Speech == nullptr) return Fail(Error::New("service: no speech recogniser"));
  // make_address reads numeric addresses and resolves no names, so "localhost" is translated by
  // hand and any other name is an error.
  std::string host = options.Host == "localhost" ? std::string("127.0.0.1") : options.Host;
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return Fail(Errorf("service: invalid listen address %q", options.Host));
  if (!address.is_loopback()) {
    return Fail(
        Errorf("service: refusing to listen on %s: plain HTTP is for loopback only", options.Host));
  }
  // Read before options is moved into the Impl. At least two, because a transcription blocks the
  // thread it runs on and another must be left to serve.
  int threads = std::max(2, options.Threads);
  auto impl = std::make_unique<Impl>(std::move(options));
  tcp::endpoint endpoint(address, impl->options.Port);
  if (Error err = Listen(impl->acceptor, endpoint, host, impl->options.Port)) return Fail(err);
  // Read back from the bound socket rather than from the options, so Port tells what is really in
  // use.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  // Must come before the threads start: run returns at once when the io_context has no work, and
  // the pending accept is that work.
  impl->accept();
  for (int i = 0; i < threads; ++i) {
    // The raw pointer stays valid when the unique_ptr moves into the Server, since the Impl itself
    // does not move, and Stop joins the threads before it is destroyed.
    impl->threads.emplace_back([raw = impl.get()] { raw->ioc.run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::Port() const {
  return impl_->port;
}

void Server::Stop() {
  // Later calls do nothing, and one made meanwhile waits for the first. Stop must not be called
  // from a thread of the pool, which would then join itself.
  std::call_once(impl_->stopped, [this] {
    // Cancelled before the joins, so a handler blocked in the recogniser is told to give up;
    // ioc.stop alone does not interrupt a running handler.
    impl_->life.cancel();
    impl_->ioc.stop();
    for (std::thread& t : impl_->threads) t.join();
    // No thread runs the acceptor any more; connections go with the io_context.
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

}  // namespace zelmar::service
