// Access rules and routing of the loopback server, over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/beast/http/message_generator.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "shell/application.h"
#include "shell/testing/client.h"
#include "shell/testing/hostile_requests.h"

namespace zelmar::shell {
namespace {

using namespace testing;

// Runs a real Application for each fixture test and talks to it over TCP, comparing the status,
// headers and body of each answer. SetUp mounts an echo handler, starts the server and keeps the
// launch URL. A test then trades the URL's token for a session cookie and varies one thing at a
// time, such as the Host, the Origin, the target or the cookie itself. The token works once, so a
// test redeems it once and reuses the cookie. The last two tests use no fixture: one serves ranges
// of a temporary file from its own Application, the other inspects the embedded files without a
// server.
constexpr Asset kAssets[] = {
    {"index.html", "<!doctype html><title>Zelmar</title>"},
    {"assets/index-abc.js", "console.log(1)"},
    {"assets/index-abc.css", "body{}"},
};

// Every log line written while it lives.
class LogCapture {
 public:
  // The old logger is saved before SetDefault replaces it. The new one captures `this`, so the
  // capture must stay at one address while anything can still log.
  LogCapture() : previous_(logging::Default()) {
    logging::SetDefault(logging::Logger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
  }
  // The default logger outlives the capture.
  ~LogCapture() { logging::SetDefault(previous_); }
  // A copy taken under the lock, so a test can walk the lines while server threads go on
  // appending.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  logging::Logger previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounted before Start, as the server requires. The body echoes the whole target, so a test
    // sees that prefix and query reach the handler unchanged.
    app_.Handle("/media/", [](const serve::HttpRequest& req) -> http::message_generator {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.body() = "media:" + std::string(req.target());
      // Sets Content-Length from the body, which tells the client where the answer ends. No
      // Content-Type is set, and the routing table expects an empty one for this reason.
      res.prepare_payload();
      return res;
    });
    // Start answers an error that tests true on failure; the fatal assertion then keeps the test
    // body from running. The port and the URL are read only after it.
    ASSERT_FALSE(app_.Start());
    port_ = app_.Port();
    launchURL_ = app_.LaunchURL();
  }

  std::string host() const { return HostHeader(port_); }
  // "token=" has 6 characters, so the rest of the URL from there is the token. It reads the copy
  // from SetUp, since the application's own launch URL drops the token once redeemed.
  std::string token() const { return launchURL_.substr(launchURL_.find("token=") + 6); }

  RawResponse Get(const std::string& target, const std::vector<std::string>& headers) {
    return RawExchange(port_, Request("GET", target, headers));
  }

  // Declared before app_, so it is built first and destroyed last: lines logged while the
  // application starts or shuts down still find a live capture.
  LogCapture logs_;
  Application app_{Options{.Assets = kAssets}};
  uint16_t port_ = 0;
  std::string launchURL_;
};

TEST_F(ServerTest, LaunchTokenBuysTheCookieExactlyOnce) {
  EXPECT_TRUE(launchURL_.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/?token="));
  EXPECT_EQ(token().size(), 64u);

  // A wrong guess does not use the token up.
  EXPECT_EQ(Get("/?token=" + std::string(64, '0'), {host()}).status, 403);

  // The redirect takes a browser on to "/" with a GET, so the page's address no longer holds the
  // token.
  RawResponse first = Get("/?token=" + token(), {host()});
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.header("location"), "/");
  std::string setCookie = first.header("set-cookie");
  EXPECT_TRUE(setCookie.starts_with("zelmar_session="));
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);

  RawResponse again = Get("/?token=" + token(), {host()});
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.header("set-cookie"), "");
  // Forgotten: the launch URL no longer carries it.
  EXPECT_EQ(app_.LaunchURL().find("token="), std::string::npos);

  // Only the part before the first ';' goes back to the server; the attributes after it are
  // instructions to the browser.
  std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));
  RawResponse page = Get("/", {host(), cookie});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>Zelmar</title>");
}

TEST_F(ServerTest, EveryRouteNeedsTheCookie) {
  std::string cookie = RedeemCookie(port_, launchURL_);
  const char* kTargets[] = {
      "/", "/index.html", "/select", "/assets/index-abc.js", "/media/clip.mp4", "/bridge"};
  // No cookie, the right name with a wrong value of 64 characters, and the right value under a
  // wrong name.
  const std::vector<std::vector<std::string>> kWithout = {
      {host()},
      {host(), "Cookie: zelmar_session=" + std::string(64, 'a')},
      {host(), "Cookie: other=" + cookie.substr(cookie.find('=') + 1)},
  };
  for (const char* target : kTargets) {
    SCOPED_TRACE(target);
    for (const auto& headers : kWithout) {
      RawResponse r = Get(target, headers);
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "forbidden");
    }
    // The session cookie comes second, so the server has to search the whole list. Only 403 is
    // ruled out because the routes answer differently: /bridge without an upgrade gives 426.
    EXPECT_NE(Get(target, {host(), "Cookie: a=b; " + cookie}).status, 403);
  }
  // The upgrade too.
  BridgeClient ws(port_, "");
  // An empty cookie makes the client send no Cookie header, while its default Origin is the
  // server's own, so the missing cookie alone explains the 403.
  EXPECT_TRUE(ws.HandshakeError());
  EXPECT_EQ(ws.HandshakeStatus(), 403);
}

TEST_F(ServerTest, HostMustBeALiteralLoopbackNameWithOurPort) {
  std::string cookie = "Cookie: " + RedeemCookie(port_, launchURL_);
  std::string p = std::to_string(port_);
  struct HostCase {
    std::string host;
    int want;
  };
  const HostCase kCases[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LOCALHOST:" + p, 200},
      {"[::1]:" + p, 200},
      {"evil.example:" + p, 403},  // DNS rebinding: a name that resolves to us
      {"127.0.0.1.nip.io:" + p, 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + std::to_string(port_ + 1), 403},
      {"127.0.0.2:" + p, 403},
      {"", 403},
  };
  for (const HostCase& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Get("/", {"Host: " + c.host, cookie}).status, c.want);
  }
  // No Host at all (HTTP/1.0).
  RawResponse none = RawExchange(port_, "GET / HTTP/1.0\r\n" + cookie + "\r\n\r\n");
  // Written by hand because Request puts HTTP/1.1 in its request line. The cookie is valid, which
  // leaves the absent Host as the cause.
  EXPECT_EQ(none.status, 403);
}

TEST_F(ServerTest, UpgradeNeedsOurOrigin) {
  std::string cookie = RedeemCookie(port_, launchURL_);
  std::string p = std::to_string(port_);
  struct OriginCase {
    std::string origin;  // empty: no Origin header
    bool accepted;
  };
  const OriginCase kCases[] = {
      {"http://127.0.0.1:" + p, true},
      {"http://localhost:" + p, true},
      {"", false},
      {"null", false},
      {"http://evil.example", false},
      {"http://evil.example:" + p, false},
      {"https://127.0.0.1:" + p, false},
      {"http://127.0.0.1:" + std::to_string(port_ + 1), false},
  };
  for (const OriginCase& c : kCases) {
    SCOPED_TRACE(c.origin);
    // The origin passed here is always set, so "" means that no header is sent; leaving the
    // argument out would send the server's own origin.
    BridgeClient ws(port_, cookie, c.origin);
    EXPECT_EQ(!ws.HandshakeError(), c.accepted);
    EXPECT_EQ(ws.HandshakeStatus(), c.accepted ? 101 : 403);
  }
  // A foreign Origin is refused on plain requests as well.
  EXPECT_EQ(Get("/", {host(), "Cookie: " + cookie, "Origin: http://evil.example"}).status, 403);
}

TEST_F(ServerTest, AmbiguousHeadsForeignTargetsAndUncertainBodiesAreRefused) {
  // Each row gets its own connection and is followed by a plain GET. A POST with a 5-byte body
  // must give 405 then 200, while a row whose body end is in doubt must give a single 400, or its
  // leftover bytes could run as a request.
  CheckHostileRequests(port_, RedeemCookie(port_, launchURL_));
}

TEST_F(ServerTest, SecretsNeverReachTheLog) {
  std::string secret = token();
  std::string cookie = RedeemCookie(port_, launchURL_);
  // Searched for without its name, so the value is found however a log line might present it.
  std::string cookieValue = cookie.substr(cookie.find('=') + 1);
  // Refusals are logged; make some, carrying both secrets.
  Get("/?token=" + secret, {host()});
  Get("/x?token=" + secret, {"Host: evil.example", "Cookie: " + cookie});
  // The real value with one more character is refused, yet a log line quoting it would still
  // contain the secret.
  Get("/", {host(), "Cookie: zelmar_session=" + cookieValue + "x"});
  BridgeClient ws(port_, cookie, "http://evil.example");
  std::vector<std::string> lines = logs_.Lines();
  // With no lines the loop below would pass without checking anything; sawRefusal guards the same
  // way against a log that holds no refusals.
  ASSERT_FALSE(lines.empty());
  bool sawRefusal = false;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find(secret), std::string::npos);
    EXPECT_EQ(line.find(cookieValue), std::string::npos);
    if (line.find("shell: refused request") != std::string::npos) sawRefusal = true;
  }
  EXPECT_TRUE(sawRefusal);
}

TEST_F(ServerTest, InterfaceFilesAndMountedHandlers) {
  std::string cookie = "Cookie: " + RedeemCookie(port_, launchURL_);
  struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string contentType;
    std::string body;
  };
  const RouteCase kCases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>Zelmar</title>"},
      {"GET", "/assets/index-abc.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "/assets/index-abc.css", 200, "text/css; charset=utf-8", "body{}"},
      // The interface's routes, and anything else that is not a file.
      {"GET", "/render", 200, "text/html; charset=utf-8", "<!doctype html><title>Zelmar</title>"},
      {"GET", "/assets/missing.js", 200, "text/html; charset=utf-8",
       "<!doctype html><title>Zelmar</title>"},
      {"HEAD", "/assets/index-abc.js", 200, "text/javascript; charset=utf-8", ""},
      {"POST", "/", 405, "text/plain; charset=utf-8", "method not allowed"},
      {"GET", "/media/a/b.mp4?x=1", 200, "", "media:/media/a/b.mp4?x=1"},
      {"GET", "/bridge", 426, "text/plain; charset=utf-8", "websocket upgrade required"},
  };
  for (const RouteCase& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // For HEAD the parser must be told to skip the body, or it would wait for the bytes that
    // Content-Length announces.
    RawResponse r =
        RawExchange(port_, Request(c.method, c.target, {host(), cookie}), c.method == "HEAD");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.contentType);
    EXPECT_EQ(r.body, c.body);
  }
  RawResponse head =
      RawExchange(port_, Request("HEAD", "/assets/index-abc.js", {host(), cookie}), true);
  // "console.log(1)" is 14 bytes: HEAD announces the length GET would send.
  EXPECT_EQ(head.header("content-length"), "14");
}

// A file range answered from its descriptor: several answers on one
// connection, each larger than the socket's buffer, and an answer whose file
// is shorter than announced, which must end the connection instead of
// leaving the client waiting.
TEST(ServerFiles, RangesGoOutFromTheDescriptorOnOneConnection) {
  // mkdtemp replaces the X's in place, so from here on tmpl is the directory's name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelmar-files-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/data.bin";
  std::string content(9 << 20, '\0');
  // The pattern repeats every 251 bytes, which no power-of-two offset is a multiple of, so data
  // from the wrong place shows up. The byte at 4 MiB is 15, for example, while the byte at 0 is 0.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  // The temporary stream is flushed and closed at the end of this statement, before a request
  // opens the file.
  std::ofstream(path, std::ios::binary) << content;

  Application app{Options{}};
  app.Handle("/files/", [&](const serve::HttpRequest& req) -> serve::HttpAnswer {
    // The target names the range: /files/<offset>/<length>.
    std::string_view t = req.target();
    // "/files/" is 7 characters: "/files/12345/1" leaves "12345/1", which is offset 12345 and
    // length 1.
    t.remove_prefix(7);
    uint64_t offset = std::stoull(std::string(t.substr(0, t.find('/'))));
    uint64_t length = std::stoull(std::string(t.substr(t.find('/') + 1)));
    serve::FileAnswer f;
    f.head = http::response<http::empty_body>{http::status::partial_content, req.version()};
    // Follows the request, so that the connection stays open for the next range.
    f.head.keep_alive(req.keep_alive());
    f.head.content_length(length);
    f.fd = serve::SharedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    f.offset = offset;
    f.length = length;
    return f;
  });
  ASSERT_FALSE(app.Start());
  std::string cookie = RedeemCookie(app.Port(), app.LaunchURL());

  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), app.Port()));
  // Shared by all the reads on this connection, since a read may take in bytes beyond the message
  // it parses.
  beast::flat_buffer buffer;
  auto get = [&](uint64_t offset, uint64_t length, beast::error_code& ec) {
    http::request<http::empty_body> req{
        http::verb::get, "/files/" + std::to_string(offset) + "/" + std::to_string(length), 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(app.Port()));
    req.set(http::field::cookie, cookie);
    http::write(socket, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(length + 1);
    http::read(socket, buffer, parser, ec);
    return parser.release();
  };
  // The second range ends exactly at the file's end, 4 + 5 = 9 MiB; the others cover a single byte
  // and a long run from an unaligned offset.
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, 4 << 20}, {4 << 20, 5 << 20}, {12345, 1}, {1000, 8 << 20}};
  for (const auto& [offset, length] : ranges) {
    SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
    beast::error_code ec;
    auto res = get(offset, length, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 206);
    // Compared as a bool, so a mismatch does not print megabytes.
    EXPECT_TRUE(res.body() == content.substr(offset, length));
  }
  // Past the end of the file: the head promised more than there is.
  beast::error_code ec;
  // Only 100 bytes remain at this offset but the head announces 1000, so the read must fail when
  // the connection ends 900 bytes short.
  auto cut = get(content.size() - 100, 1000, ec);
  EXPECT_TRUE(ec);
  std::filesystem::remove_all(tmpl);
}

TEST(EmbeddedAssets, CarryAnIndexPage) {
  bool index = false;
  for (const Asset& a : EmbeddedAssets()) {
    if (a.Path == "index.html") {
      index = true;
      EXPECT_NE(a.Body.find("<html"), std::string_view::npos);
    }
    // Paths take the form used in kAssets, without the slash that starts a request target.
    EXPECT_FALSE(a.Path.starts_with('/'));
  }
  EXPECT_TRUE(index);
}

}  // namespace
}  // namespace zelmar::shell
