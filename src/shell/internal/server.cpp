#include "shell/internal/server.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "serve/http_answer.h"
#include "shell/internal/access.h"
#include "shell/internal/bridge_frame.h"
#include "shell/internal/request_rules.h"

namespace zelmar::shell::internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t kRequestBodyLimit = 1 << 20;
constexpr auto kIdleTimeout = 60s;
// How long Stop waits for operations that ignore their cancelled context.
constexpr auto kCallDrainLimit = 10s;

std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string_view QueryOf(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

http::message_generator TextResponse(const serve::HttpRequest& req, http::status status,
                                     std::string_view body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::head) res.body() = std::string(body);
  res.content_length(body.size());
  return res;
}

std::string ResultFrame(int64_t id, const Result<json::RawJSON>& r) {
  std::string out = "{\"t\":\"result\",\"id\":" + std::to_string(id);
  if (r) {
    out += ",\"ok\":true,\"value\":";
    json::Append(out, *r);
  } else {
    out += ",\"ok\":false,\"error\":";
    json::AppendString(out, r.error().Message());
  }
  out += '}';
  return out;
}

std::string EventFrame(std::string_view name, const json::RawJSON& data) {
  std::string out = "{\"t\":\"event\",\"name\":";
  json::AppendString(out, name);
  out += ",\"data\":";
  json::Append(out, data);
  out += '}';
  return out;
}

// The answer to a request whose end is uncertain; the connection closes
// after it.
http::message_generator BadFraming(unsigned version) {
  http::response<http::string_body> res{http::status::bad_request, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "bad request";
  res.prepare_payload();
  res.keep_alive(false);
  return res;
}

void Refused(std::string_view reason, std::string_view target) {
  logging::Warn("shell: refused request", {{"reason", reason}, {"path", PathOf(target)}});
}

}  // namespace

class WsSession;

// Handlers of the I/O context refer to the state by plain pointer: the
// context is a member, so the state outlives every handler.
struct Server::State {
  explicit State(std::span<const Asset> a, int threads) : assets(a), ioThreads(threads) {}

  std::span<const Asset> assets;
  int ioThreads;
  net::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  Access access;
  uint16_t port = 0;

  std::vector<std::pair<std::string, serve::HttpHandler>> handlers;  // fixed after Start
  std::shared_mutex servicesMu;
  std::map<std::string, Service, std::less<>> services;  // guarded by servicesMu

  // Lock order: sessionsMu, then a session's queueMu.
  std::mutex sessionsMu;
  std::set<std::shared_ptr<WsSession>> sessions;  // guarded by sessionsMu
  bool stopping = false;                          // guarded by sessionsMu

  std::mutex callsMu;
  std::condition_variable callsDone;
  int runningCalls = 0;  // guarded by callsMu

  void accept();
  serve::HttpAnswer answer(const serve::HttpRequest& req);
  http::message_generator serveAsset(const serve::HttpRequest& req, std::string_view path);
  // Refusal of a request whose Host or Origin is ambiguous or whose target
  // names another host, or empty; an absolute-form target of ours is
  // rewritten to its origin form.
  std::optional<http::message_generator> checkRequest(serve::HttpRequest& req);
  // What is asked: a plain request, or the bridge's WebSocket upgrade, which
  // must also carry our Origin and cannot exchange the launch token.
  enum class Asked { kRequest, kUpgrade };
  // Refusal of a request that fails the host, origin or cookie checks, or
  // empty when it passes them.
  std::optional<http::message_generator> checkAccess(const serve::HttpRequest& req, Asked asked);

  // A copy, so that a later registration cannot pull it from under a call.
  std::optional<Operation> find(std::string_view service, std::string_view method) {
    std::shared_lock lock(servicesMu);
    auto s = services.find(service);
    if (s == services.end()) return std::nullopt;
    auto op = s->second.Operations.find(method);
    if (op == s->second.Operations.end()) return std::nullopt;
    return op->second;
  }

  // Runs `job` on a thread of its own; Stop waits for it.
  void runCall(std::function<void()> job) {
    {
      std::lock_guard lock(callsMu);
      ++runningCalls;
    }
    std::thread([this, job = std::move(job)]() mutable {
      {
        auto local = std::move(job);
        local();
      }
      std::lock_guard lock(callsMu);
      --runningCalls;
      callsDone.notify_all();
    }).detach();
  }
};

// One interface connection on /bridge. Reads and writes run on the
// connection's strand; Send may be called from any thread and keeps the
// order of its callers.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::State& server, beast::tcp_stream&& stream)
      : server_(server), ws_(std::move(stream)) {}

  void Run(serve::HttpRequest req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kFrameSizeLimit);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->server_.sessionsMu);
        if (self->server_.stopping) return;
        self->server_.sessions.insert(self);
      }
      self->read();
    });
  }

  void Send(std::string frame) {
    std::lock_guard lock(queueMu_);
    if (closed_) return;
    queue_.push_back(std::move(frame));
    if (writing_) return;
    writing_ = true;
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->write(); });
  }

  // Ends the connection from outside (shutdown).
  void Close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closed();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->frame(text);
      if (!self->closing_) self->read();
    });
  }

  void write() {
    // The front stays in place while it is written: deque growth at the back
    // does not move it.
    std::string* front;
    {
      std::lock_guard lock(queueMu_);
      front = &queue_.front();
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*front), [self = shared_from_this()](beast::error_code ec, size_t) {
      std::lock_guard lock(self->queueMu_);
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      if (self->queue_.empty()) {
        self->writing_ = false;
        return;
      }
      net::post(self->ws_.get_executor(), [self] { self->write(); });
    });
  }

  void closed() {
    std::map<int64_t, CancelFunc> calls;
    {
      std::lock_guard lock(queueMu_);
      closed_ = true;
      calls.swap(calls_);
    }
    for (auto& [id, cancel] : calls) cancel();
    std::lock_guard lock(server_.sessionsMu);
    server_.sessions.erase(shared_from_this());
  }

  // Answers or dispatches one frame. A frame that cannot be answered (no
  // readable id) ends the connection, so no call of the peer waits for ever.
  void frame(std::string_view text) {
    BridgeFrame f = ReadBridgeFrame(text);
    if (!f.id) {
      std::string_view reason = !f.fault.empty() ? f.fault : "missing t or id";
      logging::Warn("shell: bad bridge frame", {{"reason", reason}});
      closing_ = true;
      ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, reason),
                      [self = shared_from_this()](beast::error_code) { self->closed(); });
      return;
    }
    int64_t id = *f.id;
    if (f.type == "cancel") {
      cancel(id);
      return;
    }
    if (!f.object) {
      logging::Warn("shell: bad bridge frame", {{"reason", f.fault}});
      Send(ResultFrame(
          id, Fail(f.reason.empty() ? Errorf("shell: bridge frame %s (limit %d levels)", f.fault,
                                             kFrameDepthLimit)
                                    : Errorf("shell: bridge frame %s: %s", f.fault, f.reason))));
      return;
    }
    if (f.type == "call") {
      call(id, *f.object);
      return;
    }
    logging::Warn("shell: bad bridge frame", {{"reason", "unknown frame type"}});
    Send(ResultFrame(id, Fail(Error::New("shell: unknown frame type"))));
  }

  void cancel(int64_t id) {
    CancelFunc fn;
    {
      std::lock_guard lock(queueMu_);
      auto it = calls_.find(id);
      if (it == calls_.end()) return;
      fn = it->second;
    }
    fn();
  }

  void call(int64_t id, const boost::json::object& obj) {
    const boost::json::value* service = obj.if_contains("service");
    const boost::json::value* method = obj.if_contains("method");
    const boost::json::value* args = obj.if_contains("args");
    if (!service || !service->is_string() || !method || !method->is_string() ||
        (args && !args->is_array() && !args->is_null())) {
      Send(ResultFrame(id, Fail(Error::New("shell: malformed call"))));
      return;
    }
    std::string serviceName(service->get_string());
    std::string methodName(method->get_string());
    std::optional<Operation> op = server_.find(serviceName, methodName);
    if (!op) {
      Send(
          ResultFrame(id, Fail(Errorf("shell: unknown operation %s.%s", serviceName, methodName))));
      return;
    }
    Args list = args && args->is_array() ? args->get_array() : Args{};
    CancelableContext cc = WithCancel(Context::Background());
    bool taken;
    {
      std::lock_guard lock(queueMu_);
      if (closed_) return;
      // A second call under a live id could be neither cancelled nor ended
      // with the connection: its entry would replace the first one's.
      taken = !calls_.emplace(id, cc.cancel).second;
    }
    if (taken) {
      cc.cancel();
      Send(ResultFrame(id, Fail(Errorf("shell: call id %d is already in use", id))));
      return;
    }
    server_.runCall([self = shared_from_this(), op = std::move(*op), id, cc, list = std::move(list),
                     serviceName, methodName] {
      Result<json::RawJSON> r;
      try {
        r = op(cc.ctx, list);
      } catch (const std::exception& e) {
        r = Fail(Errorf("shell: %s.%s failed: %s", serviceName, methodName, e.what()));
      }
      cc.cancel();  // releases the context's resources
      {
        std::lock_guard lock(self->queueMu_);
        self->calls_.erase(id);
      }
      self->Send(ResultFrame(id, r));
    });
  }

  Server::State& server_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;  // used on the strand only
  bool closing_ = false;       // used on the strand only

  std::mutex queueMu_;
  std::deque<std::string> queue_;        // guarded by queueMu_
  bool writing_ = false;                 // guarded by queueMu_
  bool closed_ = false;                  // guarded by queueMu_
  std::map<int64_t, CancelFunc> calls_;  // guarded by queueMu_
};

// One HTTP connection until it upgrades or closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Server::State& server, tcp::socket&& socket)
      : server_(server), stream_(std::move(socket)) {}

  void Run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kRequestBodyLimit);
    stream_.expires_after(kIdleTimeout);
    // The head first: how the body is delimited is judged before any of it
    // is read.
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec) return failed(ec);
    if (auto fault = FramingFault(parser_->get())) {
      Refused(*fault, parser_->get().target());
      return respond(BadFraming(parser_->get().version()));
    }
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return failed(ec);
    serve::HttpRequest req = parser_->release();
    if (auto refusal = server_.checkRequest(req)) return respond(std::move(*refusal));
    if (websocket::is_upgrade(req)) {
      if (auto refusal = server_.checkAccess(req, Server::State::Asked::kUpgrade)) {
        respond(serve::HttpAnswer(std::move(*refusal)));
        return;
      }
      if (PathOf(req.target()) != "/bridge") {
        respond(TextResponse(req, http::status::not_found, "404 page not found"));
        return;
      }
      stream_.expires_never();
      std::make_shared<WsSession>(server_, std::move(stream_))->Run(std::move(req));
      return;
    }
    respond(server_.answer(req));
  }

  // A read that ended without a request: the peer left or went quiet, or
  // sent what is not HTTP, which is answered before the connection closes.
  void failed(beast::error_code ec) {
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      logging::Warn("shell: refused request", {{"reason", ec.message()}});
      return respond(BadFraming(11));
    }
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void respond(serve::HttpAnswer answer) {
    if (serve::FileAnswer* file = answer.file()) {
      respondFile(std::move(*file));
      return;
    }
    http::message_generator msg = std::move(*answer.message());
    bool keepAlive = msg.keep_alive();
    // Large media answers may be read slowly by a paused player.
    stream_.expires_never();
    beast::async_write(stream_, std::move(msg),
                       [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                         self->written(ec, keepAlive);
                       });
  }

  void written(beast::error_code ec, bool keepAlive) {
    if (ec || !keepAlive) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    read();
  }

  // The head, then the range from the file descriptor to the socket.
  void respondFile(serve::FileAnswer file) {
    stream_.expires_never();
    auto head = std::make_shared<http::response<http::empty_body>>(std::move(file.head));
    file_ = std::move(file);
    http::async_write(stream_, *head,
                      [self = shared_from_this(), head](beast::error_code ec, size_t) {
                        if (ec) {
                          self->file_.reset();
                          self->written(ec, false);
                          return;
                        }
                        self->sendBody(head->keep_alive());
                      });
  }

  void sendBody(bool keepAlive) {
    tcp::socket& socket = stream_.socket();
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    while (!ec && file_->length > 0) {
      off_t offset = static_cast<off_t>(file_->offset);
      size_t want = static_cast<size_t>(std::min<uint64_t>(file_->length, kSendfileChunk));
      ssize_t n = ::sendfile(socket.native_handle(), file_->fd.get(), &offset, want);
      if (n > 0) {
        file_->offset += static_cast<uint64_t>(n);
        file_->length -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket.async_wait(tcp::socket::wait_write,
                          [self = shared_from_this(), keepAlive](beast::error_code waitEc) {
                            if (waitEc) {
                              self->file_.reset();
                              self->written(waitEc, false);
                              return;
                            }
                            self->sendBody(keepAlive);
                          });
        return;
      }
      // A file that shrank after its length was announced ends the
      // connection: the answer cannot be completed.
      ec = beast::error_code(n < 0 ? errno : EIO, boost::system::system_category());
    }
    file_.reset();
    written(ec, keepAlive);
  }

  // Bytes handed to one sendfile call; the socket's buffer takes less.
  static constexpr uint64_t kSendfileChunk = 1ull << 30;

  Server::State& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<serve::FileAnswer> file_;  // the range being sent
};

void Server::State::accept() {
  acceptor->async_accept(net::make_strand(ioc),
                         [self = this](beast::error_code ec, tcp::socket socket) {
                           if (ec) {
                             if (ec == net::error::operation_aborted) return;
                           } else {
                             std::make_shared<HttpSession>(*self, std::move(socket))->Run();
                           }
                           self->accept();
                         });
}

std::optional<http::message_generator> Server::State::checkRequest(serve::HttpRequest& req) {
  if (req.count(http::field::host) > 1) {
    Refused("host", req.target());
    return TextResponse(req, http::status::bad_request, "bad request");
  }
  OriginTarget target = ToOriginForm(req.target(), access);
  switch (target.verdict) {
    case OriginTarget::Verdict::kOwn:
      if (target.target != req.target()) req.target(target.target);
      break;
    case OriginTarget::Verdict::kForeign:
      Refused("host", req.target());
      return TextResponse(req, http::status::forbidden, "forbidden");
    case OriginTarget::Verdict::kMalformed:
      Refused("target", req.target());
      return TextResponse(req, http::status::bad_request, "bad request");
  }
  if (req.count(http::field::origin) > 1) {
    Refused("origin", req.target());
    return TextResponse(req, http::status::forbidden, "forbidden");
  }
  return std::nullopt;
}

std::optional<http::message_generator> Server::State::checkAccess(const serve::HttpRequest& req,
                                                                  Asked asked) {
  const bool upgrade = asked == Asked::kUpgrade;
  auto forbidden = [&](std::string_view reason) {
    Refused(reason, req.target());
    return TextResponse(req, http::status::forbidden, "forbidden");
  };
  auto host = req.find(http::field::host);
  if (host == req.end() || !access.HostAllowed(host->value())) return forbidden("host");
  auto origin = req.find(http::field::origin);
  if (origin != req.end() && !access.OriginAllowed(origin->value())) return forbidden("origin");
  if (upgrade && origin == req.end()) return forbidden("origin");

  auto cookie = req.find(http::field::cookie);
  bool hasSession = cookie != req.end() && access.CookieValid(cookie->value());
  std::string_view token = QueryValue(QueryOf(req.target()), "token");
  if (!token.empty() && !upgrade) {
    if (!hasSession && !access.Redeem(token)) return forbidden("token");
    // Away from the URL that held the token, with the cookie set when it was
    // just redeemed.
    http::response<http::empty_body> res{http::status::see_other, req.version()};
    res.set(http::field::location, "/");
    res.set(http::field::cache_control, "no-store");
    if (!hasSession) res.set(http::field::set_cookie, access.SetCookie());
    res.keep_alive(req.keep_alive());
    res.content_length(0);
    return http::message_generator(std::move(res));
  }
  if (!hasSession) return forbidden("cookie");
  return std::nullopt;
}

serve::HttpAnswer Server::State::answer(const serve::HttpRequest& req) {
  if (auto refusal = checkAccess(req, Asked::kRequest))
    return serve::HttpAnswer(std::move(*refusal));
  std::string_view path = PathOf(req.target());
  for (const auto& [prefix, handler] : handlers) {
    if (!path.starts_with(prefix)) continue;
    // An exception stops here, as a failed answer, not in the I/O thread.
    try {
      return handler(req);
    } catch (const std::exception& e) {
      logging::Error("shell: handler failed", {{"path", path}, {"err", e.what()}});
      return TextResponse(req, http::status::internal_server_error, "internal server error");
    }
  }
  if (path == "/bridge") {
    return TextResponse(req, http::status::upgrade_required, "websocket upgrade required");
  }
  return serveAsset(req, path);
}

http::message_generator Server::State::serveAsset(const serve::HttpRequest& req,
                                                  std::string_view path) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return TextResponse(req, http::status::method_not_allowed, "method not allowed");
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  const Asset* found = nullptr;
  const Asset* index = nullptr;
  for (const Asset& a : assets) {
    if (a.Path == path) found = &a;
    if (a.Path == "index.html") index = &a;
  }
  // The interface's own routes (/select, /render, ...) load the document.
  if (!found) found = index;
  if (!found) return TextResponse(req, http::status::not_found, "404 page not found");
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, AssetContentType(found->Path));
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::head) res.body() = std::string(found->Body);
  res.content_length(found->Body.size());
  return res;
}

Server::Server(std::span<const Asset> assets, int ioThreads)
    : state_(std::make_shared<State>(assets, ioThreads)) {}

Server::~Server() {
  Stop();
}

void Server::Handle(std::string prefix, serve::HttpHandler handler) {
  state_->handlers.emplace_back(std::move(prefix), std::move(handler));
}

void Server::Register(Service service) {
  std::unique_lock lock(state_->servicesMu);
  std::string name = service.Name;
  state_->services[name] = std::move(service);
}

Error Server::Start(uint16_t port) {
  State& s = *state_;
  beast::error_code ec;
  // Its own strand: an accept's completion re-arms the acceptor while Stop
  // may be closing it from another I/O thread.
  s.acceptor.emplace(net::make_strand(s.ioc));
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("shell: listen on 127.0.0.1:%d: %s", port, ec.message());
  s.port = s.acceptor->local_endpoint().port();
  if (Error err = s.access.Init(s.port)) return err;
  s.accept();
  for (int i = 0; i < s.ioThreads; ++i) {
    s.threads.emplace_back([&s] { s.ioc.run(); });
  }
  logging::Info("shell: listening", {{"addr", "127.0.0.1:" + std::to_string(s.port)}});
  return {};
}

uint16_t Server::Port() const {
  return state_->port;
}

std::string Server::LaunchURL() const {
  std::string url = "http://127.0.0.1:" + std::to_string(state_->port) + "/";
  std::string token = state_->access.LaunchToken();
  if (!token.empty()) url += "?token=" + token;
  return url;
}

Result<std::string> Server::AnotherLaunchURL() {
  Result<std::string> token = state_->access.AnotherToken();
  if (!token) return Fail(token.error());
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + *token;
}

void Server::Publish(std::string_view name, const json::RawJSON& data) {
  std::string frame = EventFrame(name, data);
  // Holding sessionsMu keeps concurrent publishers in one order on every
  // connection.
  std::lock_guard lock(state_->sessionsMu);
  for (const auto& session : state_->sessions) session->Send(frame);
}

void Server::Stop() {
  State& s = *state_;
  if (s.threads.empty()) return;
  std::set<std::shared_ptr<WsSession>> sessions;
  {
    std::lock_guard lock(s.sessionsMu);
    s.stopping = true;
    sessions = s.sessions;
  }
  // On the acceptor's strand, which may be using it right now.
  std::promise<void> closed;
  net::post(s.acceptor->get_executor(), [&s, &closed] {
    beast::error_code ec;
    s.acceptor->close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  // Closing ends each read, which cancels the connection's calls.
  for (const auto& session : sessions) session->Close();
  sessions.clear();
  bool drained;
  {
    std::unique_lock lock(s.callsMu);
    drained = s.callsDone.wait_for(lock, kCallDrainLimit, [&s] { return s.runningCalls == 0; });
  }
  s.ioc.stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  {
    std::lock_guard lock(s.sessionsMu);
    s.sessions.clear();
  }
  if (!drained) {
    logging::Warn("shell: operations still running at shutdown");
    // They still reach the state; keep it alive for them.
    new std::shared_ptr<State>(state_);
  }
}

}  // namespace zelmar::shell::internal
