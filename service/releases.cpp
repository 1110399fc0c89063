/*
 * Serves release files over HTTPS on a loopback address. ResolveRelease turns a request path into
 * a file, a redirect or nothing, checking the names first and the real location on disk second.
 * Start prepares TLS and the acceptor before threads run the io_context; each accepted connection
 * becomes a hostSession that shakes hands, then reads and answers one request at a time. A session
 * is kept alive by the handler of its pending operation and borrows the folder name from Impl,
 * which has to outlive it.
 */
#include "service/releases.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "service/listen.h"

namespace zelmar::service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Set anew before the handshake, each request read and each response write. It covers such a step
// as a whole, however many socket operations that takes.
constexpr std::chrono::seconds kIdleTimeout{30};

bool plainName(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", so no element can climb to a parent folder. "%"
  // is not in the set either, so a percent-encoded path is refused rather than decoded.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// The elements of `rest`, split at "/"; empty when any is not a plain name.
std::vector<std::string> elements(std::string_view rest) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    std::string_view e =
        rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Empty elements fail here as well: "a//b", "a/" and an empty rest all give an empty result.
    if (!plainName(e)) return {};
    out.emplace_back(e);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The real path of `path` when it is a regular file whose every link
// resolves below the real path of `dir`; empty otherwise.
std::string fileBeneath(const std::string& dir, const std::string& path) {
  std::error_code ec;
  // canonical follows every link and fails when something on the way is missing, so both sides are
  // compared as real paths.
  std::string root = std::filesystem::canonical(dir, ec).string();
  if (ec) return {};
  std::string real = std::filesystem::canonical(path, ec).string();
  // The character after the root must be a slash: with root "/srv/rel", the path "/srv/rel-old/x"
  // has the same beginning but "-" at index 8. The size test keeps that index in range. A root of
  // "/" already ends in its slash.
  if (ec || !real.starts_with(root) || real.size() <= root.size() ||
      (root != "/" && real[root.size()] != '/')) {
    return {};
  }
  if (!std::filesystem::is_regular_file(real, ec)) return {};
  return real;
}

// The first line of a redirect file, without a CR that ended it and
// surrounding blanks; empty when it holds anything a header cannot carry.
std::string redirectTarget(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return {};
  size_t first = line.find_first_not_of(" \t");
  // getline leaves the CR of a CRLF ending, so it is trimmed at this end only. For a line that is
  // just a CR, last is npos and last + 1 wraps to 0, which gives an empty target.
  size_t last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) return {};
  line = line.substr(first, last + 1 - first);
  // unsigned char keeps bytes from 0x80 up from turning negative and failing the control character
  // test. A CR inside the line would otherwise break up the Location header.
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  return line;
}

}  // namespace

// Tests the prefix alone: "/update/a/b" passes here and is still not found by ResolveRelease.
bool IsReleasePath(std::string_view path) {
  return path.starts_with("/update/") || path.starts_with("/ffmpeg/");
}

ReleaseAnswer ResolveRelease(const std::string& dir, std::string_view path) {
  // Each area with the number of elements below it.
  struct Area {
    std::string_view prefix;
    size_t depth;
  };
  static constexpr Area kAreas[] = {{"/update/", 1}, {"/ffmpeg/", 2}};
  // A default answer is kNotFound, so each empty return in this function means "not found".
  if (dir.empty()) return {};
  for (const Area& a : kAreas) {
    if (!path.starts_with(a.prefix)) continue;
    std::vector<std::string> parts = elements(path.substr(a.prefix.size()));
    // A redirect file tells where a file went; it is no file of its own.
    if (parts.size() != a.depth || parts.back().ends_with(".redirect")) return {};
    std::string file = dir + "/" + std::string(a.prefix.substr(1));
    for (size_t i = 0; i < parts.size(); ++i) file += (i ? "/" : "") + parts[i];
    // Links are followed only as far as they stay in the releases folder.
    if (std::string real = fileBeneath(dir, file); !real.empty()) {
      // The type follows the requested name, not the name of a link's target.
      return {
          .What = ReleaseAnswer::Kind::kFile,
          .Path = real,
          .ContentType = file.ends_with(".json") ? "application/json" : "application/octet-stream"};
    }
    // Looked at only when the file itself was not found, so an existing file wins over a redirect
    // beside it. A redirect file without a usable first line counts as not found.
    if (std::string real = fileBeneath(dir, file + ".redirect"); !real.empty()) {
      std::string location = redirectTarget(real);
      if (!location.empty()) return {.What = ReleaseAnswer::Kind::kRedirect, .Location = location};
    }
    return {};
  }
  return {};
}

namespace {

// One TLS connection: GET and HEAD of release files, one after another.
class hostSession : public std::enable_shared_from_this<hostSession> {
 public:
  hostSession(tcp::socket socket, ssl::context& tls, const std::string& dir)
      : stream_(std::move(socket), tls), dir_(dir) {}

  // The session must already be owned by a shared_ptr. After a failed handshake no handler holds
  // it any more, so it is destroyed and its socket closes.
  void Run() {
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    stream_.async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
          if (ec) {
            // A client that does not trust the certificate ends here.
            logging::Info("service: release host handshake failed", {{"error", ec.message()}});
            return;
          }
          self->read();
        });
  }

 private:
  void read() {
    // A parser handles a single message, so each request gets a new one. buffer_ stays, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // A request that carries a body makes the read fail, which ends the connection without an
    // answer.
    parser_->body_limit(0);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->shutdown();
                       self->answer(self->parser_->release());
                     });
  }

  // req is a temporary that lives only until this call returns; what the pending write needs goes
  // into the response or into keep.
  void answer(const http::request<http::empty_body>& req) {
    std::string path(req.target().substr(0, req.target().find('?')));
    const bool keep = req.keep_alive();
    // Exactly one Host in HTTP/1.1, at most one before, and a host at that.
    size_t hosts = req.count(http::field::host);
    // version() is 11 for HTTP/1.1. A bad Host also closes the connection, whereas the other
    // refusals keep it if the client asked for that.
    if (hosts > 1 || (hosts == 0 && req.version() >= 11) ||
        (hosts == 1 && !ValidHostField(req[http::field::host]))) {
      return small(path, http::status::bad_request, false, {});
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return small(path, http::status::method_not_allowed, keep, {});
    }
    ReleaseAnswer a = ResolveRelease(dir_, path);
    if (a.What == ReleaseAnswer::Kind::kRedirect) {
      return small(path, http::status::found, keep, a.Location);
    }
    beast::error_code ec;
    http::file_body::value_type file;
    // Opened before any header is sent, so a file that vanished since it was resolved can still be
    // answered with 404.
    if (a.What == ReleaseAnswer::Kind::kFile) file.open(a.Path.c_str(), beast::file_mode::scan, ec);
    if (a.What != ReleaseAnswer::Kind::kFile || ec) {
      return small(path, http::status::not_found, keep, {});
    }
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, req.version());
    res->set(http::field::server, "zelmar-service");
    res->set(http::field::content_type, a.ContentType);
    res->keep_alive(keep);
    logRequest(req.method_string(), path, 200);
    if (req.method() == http::verb::head) {
      // HEAD takes over the headers without the body. The length is set by hand because
      // prepare_payload would derive it from the empty body.
      auto head = std::make_shared<http::response<http::empty_body>>(res->base());
      head->content_length(file.size());
      return write(head, keep);
    }
    res->body() = std::move(file);
    // Takes the length from the file, so the body has to be in place first.
    res->prepare_payload();
    write(res, keep);
  }

  void small(std::string_view path, http::status status, bool keep, const std::string& location) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "zelmar-service");
    if (!location.empty()) res->set(http::field::location, location);
    res->keep_alive(keep);
    // Sets a length of zero, which tells a client on a kept connection where the answer ends.
    res->prepare_payload();
    logRequest("GET", path, static_cast<int>(status));
    write(res, keep);
  }

  static void logRequest(std::string_view method, std::string_view path, int status) {
    logging::Info(
        "service: release request",
        {{"method", std::string(method)}, {"path", std::string(path)}, {"status", status}});
  }

  template <class Response>
  void write(std::shared_ptr<Response> res, bool keep) {
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    // async_write only refers to the response, so the handler holds res until the write is over.
    // The next read starts from there, so reads and writes of a session do not overlap.
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        if (ec || !keep) return self->shutdown();
                        self->read();
                      });
  }

  void shutdown() {
    // The peer gets two seconds to finish the TLS closing exchange; the socket is closed whatever
    // comes of it.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  const std::string& dir_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

}  // namespace

struct ReleaseHost::Impl {
  explicit Impl(ReleaseHostOptions o)
      : options(std::move(o)), tls(ssl::context::tls_server), acceptor(ioc) {}

  void accept() {
    // Each socket gets a strand of its own, so the handlers of one session never run at the same
    // time although several threads run the context.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      // A closed acceptor ends the loop. Other errors cost one connection, and accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<hostSession>(std::move(s), tls, options.Dir)->Run();
      accept();
    });
  }

  // The order of these members matters, as they are destroyed in reverse. Destroying ioc drops the
  // pending handlers and their sessions while tls and options.Dir still exist, and acceptor must
  // be built after ioc and go before it.
  ReleaseHostOptions options;
  ssl::context tls;
  std::once_flag stopped;
  uint16_t port = 0;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
};

ReleaseHost::ReleaseHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReleaseHost::~ReleaseHost() {
  Stop();
}

Result<std::unique_ptr<ReleaseHost>> ReleaseHost::Start(ReleaseHostOptions options) {
  // make_address parses numeric addresses only, so the name is translated first.
  std::string host = options.Host == "localhost" ? std::string("127.0.0.1") : options.Host;
  beast::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return Fail(Errorf("service: invalid listen address %q", options.Host));
  if (!address.is_loopback()) {
    return Fail(Errorf("service: refusing to serve releases on %s: loopback only", options.Host));
  }
  // options is moved from here; later steps read impl->options.
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl->tls.use_certificate_chain_file(impl->options.CertFile, ec);
  if (ec) {
    return Fail(Errorf("service: certificate %s: %s", impl->options.CertFile, ec.message()));
  }
  impl->tls.use_private_key_file(impl->options.KeyFile, ssl::context::pem, ec);
  if (ec) return Fail(Errorf("service: key %s: %s", impl->options.KeyFile, ec.message()));

  tcp::endpoint endpoint(address, impl->options.Port);
  if (Error err = Listen(impl->acceptor, endpoint, host, impl->options.Port)) return Fail(err);
  // Asks the socket for its port, since options.Port may be 0.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  // The first accept must be pending before the threads start: run() returns at once when the
  // context has no work.
  impl->accept();
  for (int i = 0; i < std::max(1, impl->options.Threads); ++i) {
    impl->threads.emplace_back([raw = impl.get()] { raw->ioc.run(); });
  }
  return std::unique_ptr<ReleaseHost>(new ReleaseHost(std::move(impl)));
}

uint16_t ReleaseHost::Port() const {
  return impl_->port;
}

void ReleaseHost::Stop() {
  // Lets Stop and the destructor both come here; a second caller waits until the first is done.
  // The threads are joined before the acceptor is closed, so no handler uses it meanwhile. Calling
  // this from a handler would make a thread join itself.
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    for (std::thread& t : impl_->threads) t.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
}

}  // namespace zelmar::service
