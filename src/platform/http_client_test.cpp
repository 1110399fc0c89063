#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "apiclient/internal/test_http_server.h"
#include "platform/folders.h"
#include "platform/internal/test_folder.h"
#include "platform/process.h"

namespace zelmar::platform {
namespace {

using zelmar::testing::JsonAnswer;
using zelmar::testing::ReceivedRequest;
using zelmar::testing::ScriptedResponse;
using zelmar::testing::TestHttpServer;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  TestHttpServer server([](const ReceivedRequest& r) {
    ScriptedResponse resp = JsonAnswer(201, "{\"seen\":" + std::to_string(r.Body.size()) + "}");
    resp.Headers.emplace_back("Retry-After", "7");
    return resp;
  });
  HttpClient client;
  Result<HttpResponse> resp = client.Do(
      Context::Background(), {.Method = "POST",
                              .URL = server.Origin() + "/v1/thing?x=1",
                              .Headers = {{"Content-Type", "application/json"}, {"X-Probe", "yes"}},
                              .Body = "{\"a\":1}"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, "{\"seen\":7}");
  EXPECT_EQ(resp->Header("retry-after"), "7");
  EXPECT_EQ(resp->Header("absent"), "");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/v1/thing?x=1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Probe"), "yes");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[0].Body, "{\"a\":1}");
}

TEST(HttpClient, EmptyPostSendsNoBody) {
  TestHttpServer server([](const ReceivedRequest&) { return ScriptedResponse{204}; });
  Result<HttpResponse> resp =
      HttpClient().Do(Context::Background(), {.Method = "POST", .URL = server.Origin() + "/x"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Status, 204);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].Body, "");
}

TEST(HttpClient, StreamsABodyOfUnknownLength) {
  TestHttpServer server([](const ReceivedRequest&) { return ScriptedResponse{200}; });
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "piece" + std::to_string(i) + ";";
  size_t at = 0;
  int calls = 0;
  BodySource source = [&](std::span<char> buf) -> Result<size_t> {
    ++calls;
    size_t n = std::min<size_t>({buf.size(), want.size() - at, 777});
    std::copy_n(want.data() + at, n, buf.data());
    at += n;
    return n;
  };
  Result<HttpResponse> resp = HttpClient().Do(
      Context::Background(), {.Method = "POST", .URL = server.Origin() + "/up", .Source = source});
  ASSERT_TRUE(resp) << resp.error().Message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reqs[0].Body, want);
  EXPECT_GT(calls, 10);
}

TEST(HttpClient, BodySourceFailureFailsTheExchangeWithIt) {
  TestHttpServer server([](const ReceivedRequest&) { return ScriptedResponse{200}; });
  const Error broken = Error::New("disk on fire");
  int calls = 0;
  BodySource source = [&](std::span<char> buf) -> Result<size_t> {
    if (++calls > 2) return Fail(broken);
    std::fill_n(buf.data(), 10, 'x');
    return 10;
  };
  Result<HttpResponse> resp = HttpClient().Do(
      Context::Background(), {.Method = "POST", .URL = server.Origin() + "/up", .Source = source});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), broken));
}

TEST(HttpClient, ResponseCap) {
  constexpr size_t kCap = 1 << 20;
  struct Case {
    size_t bodyBytes;
    bool tooLarge;
  };
  constexpr Case kCases[] = {{kCap, false}, {kCap + 1, true}, {0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bodyBytes);
    TestHttpServer server([&](const ReceivedRequest&) {
      return ScriptedResponse{200, {}, std::string(c.bodyBytes, 'z')};
    });
    Result<HttpResponse> resp = HttpClient().Do(
        Context::Background(), {.URL = server.Origin() + "/big", .MaxResponseBytes = kCap});
    if (c.tooLarge) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), ErrResponseTooLarge()));
    } else {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->Body.size(), c.bodyBytes);
    }
  }
}

TEST(HttpClient, SinkTakesTheBodyPieceByPiece) {
  const std::string body(300000, 'q');
  TestHttpServer server([&](const ReceivedRequest&) { return ScriptedResponse{200, {}, body}; });
  std::string got;
  int pieces = 0;
  Result<HttpResponse> resp = HttpClient().Do(
      Context::Background(), {.URL = server.Origin() + "/file", .Sink = [&](std::string_view p) {
                                ++pieces;
                                got.append(p);
                                return Error();
                              }});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Body, "");
  EXPECT_EQ(got, body);
  EXPECT_GT(pieces, 1);

  const Error full = Error::New("disk full");
  resp = HttpClient().Do(Context::Background(), {.URL = server.Origin() + "/file",
                                                 .Sink = [&](std::string_view) { return full; }});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), full));

  resp = HttpClient().Do(Context::Background(), {.URL = server.Origin() + "/file",
                                                 .MaxResponseBytes = body.size() - 1,
                                                 .Sink = [](std::string_view) { return Error(); }});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrResponseTooLarge()));
}

TEST(HttpClient, RedirectsFollowedOrRefused) {
  TestHttpServer server([](const ReceivedRequest& r) {
    if (r.Target == "/old") return ScriptedResponse{302, {{"Location", "/new"}}, "moved"};
    return ScriptedResponse{200, {}, "here"};
  });
  Result<HttpResponse> followed =
      HttpClient().Do(Context::Background(), {.URL = server.Origin() + "/old"});
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->Body, "here");
  EXPECT_EQ(server.Count("/new"), 1u);

  HttpClient refusing({.Redirects = RedirectPolicy::kRefuse});
  Result<HttpResponse> refused =
      refusing.Do(Context::Background(), {.URL = server.Origin() + "/old"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrRedirectsDisabled()));
  EXPECT_EQ(refused.error().Message(), "server redirects disabled");
  EXPECT_EQ(server.Count("/new"), 1u);
}

TEST(HttpClient, TransportFailuresSayWhereTheyHappened) {
  {
    TestHttpServer cut([](const ReceivedRequest&) {
      return ScriptedResponse{200, {}, "only part", 1000};
    });
    Result<HttpResponse> resp = HttpClient().Do(Context::Background(), {.URL = cut.Origin() + "/"});
    ASSERT_FALSE(resp);
    const HttpTransportError* terr = As<HttpTransportError>(resp.error());
    ASSERT_NE(terr, nullptr) << resp.error().Message();
    EXPECT_EQ(terr->Stage, HttpStage::kReceive);
  }
  std::string closedOrigin;
  {
    TestHttpServer gone([](const ReceivedRequest&) { return ScriptedResponse{}; });
    closedOrigin = gone.Origin();
  }
  Result<HttpResponse> refused =
      HttpClient().Do(Context::Background(), {.URL = closedOrigin + "/"});
  ASSERT_FALSE(refused);
  const HttpTransportError* terr = As<HttpTransportError>(refused.error());
  ASSERT_NE(terr, nullptr) << refused.error().Message();
  EXPECT_EQ(terr->Stage, HttpStage::kSend);

  Result<HttpResponse> badScheme =
      HttpClient().Do(Context::Background(), {.URL = "file:///etc/passwd"});
  ASSERT_FALSE(badScheme);
  EXPECT_NE(As<HttpTransportError>(badScheme.error()), nullptr);
}

class SlowServer {
 public:
  SlowServer()
      : server_([this](const ReceivedRequest&) {
          arrived_ = true;
          server_.Notify();
          server_.WaitUntil([this] { return released_.load(); });
          return ScriptedResponse{200, {}, "late"};
        }) {}
  ~SlowServer() {
    released_ = true;
    server_.Notify();
  }
  std::string Origin() const { return server_.Origin(); }
  void WaitArrived() {
    server_.WaitUntil([this] { return arrived_.load(); });
  }

 private:
  std::atomic<bool> arrived_{false};
  std::atomic<bool> released_{false};
  TestHttpServer server_;
};

TEST(HttpClient, EndedContextStopsTheExchange) {
  SlowServer server;
  CancelableContext cc = WithCancel(Context::Background());
  std::thread canceller([&] {
    server.WaitArrived();
    cc.cancel();
  });
  Result<HttpResponse> resp = HttpClient().Do(cc.ctx, {.URL = server.Origin() + "/slow"});
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled()));

  Result<HttpResponse> early = HttpClient().Do(cc.ctx, {.URL = server.Origin() + "/slow"});
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrCanceled()));
}

TEST(HttpClient, TimeOutIsATransportFailure) {
  SlowServer server;
  HttpClient client({.Timeout = std::chrono::milliseconds(300)});
  Result<HttpResponse> resp = client.Do(Context::Background(), {.URL = server.Origin() + "/slow"});
  ASSERT_FALSE(resp);
  const HttpTransportError* terr = As<HttpTransportError>(resp.error());
  ASSERT_NE(terr, nullptr) << resp.error().Message();
  EXPECT_EQ(terr->Stage, HttpStage::kSend);
}

// A TLS peer on 127.0.0.1: `openssl s_server` with a self-signed
// certificate for that address, run until the value goes.
class TlsPeer {
 public:
  explicit TlsPeer(const std::string& openssl, const test::TestFolder& dir) {
    cert_ = dir / "cert.pem";
    const std::string key = dir / "key.pem";
    Result<ProcessOutput> made = RunProcessOutput(
        Context::Background(), {.Path = openssl,
                                .Args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         key, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
                                         "-addext", "subjectAltName=IP:127.0.0.1"}});
    if (!made || !made->Status.Success()) {
      ADD_FAILURE() << "openssl req failed";
      return;
    }
    {
      // A free port: one the system just gave out.
      TestHttpServer probe([](const ReceivedRequest&) { return ScriptedResponse{}; });
      port_ = probe.Port();
    }
    server_ = std::thread([this, openssl, key] {
      (void)RunProcess(life_.ctx,
                       {.Path = openssl,
                        .Args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                 "-cert", cert_, "-key", key, "-www", "-quiet"}},
                       {}, {});
    });
    for (int i = 0; i < 200 && !accepting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~TlsPeer() {
    life_.cancel();
    if (server_.joinable()) server_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& Cert() const { return cert_; }

 private:
  bool accepting() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }

  std::string cert_;
  unsigned short port_ = 0;
  CancelableContext life_ = WithCancel(Context::Background());
  std::thread server_;
};

TEST(HttpClient, TlsPeersMustProveWhoTheyAre) {
  Result<std::string> openssl = LookPath("openssl");
  if (!openssl) GTEST_SKIP() << "needs the openssl program to stand in as a TLS peer";
  test::TestFolder dir;
  TlsPeer peer(*openssl, dir);

  Result<HttpResponse> untrusted = HttpClient().Do(Context::Background(), {.URL = peer.URL()});
  ASSERT_FALSE(untrusted);
  const HttpTransportError* terr = As<HttpTransportError>(untrusted.error());
  ASSERT_NE(terr, nullptr) << untrusted.error().Message();
  EXPECT_EQ(terr->Stage, HttpStage::kSend);

  Result<HttpResponse> trusted =
      HttpClient({.CAFile = peer.Cert()}).Do(Context::Background(), {.URL = peer.URL()});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Status, 200);
}

}  // namespace
}  // namespace zelmar::platform
