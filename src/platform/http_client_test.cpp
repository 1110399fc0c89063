/*
 * Runs HttpClient against local servers and checks what Do() returns and, in many tests, what the
 * server received. A test typically scripts a server with a handler lambda, runs one or more
 * exchanges on its own thread, then reads the server's Requests() or Count(). SlowServer holds its
 * answer back so that cancellation and time-outs can strike in mid-exchange, and TlsPeer runs the
 * openssl program for the certificate checks. Results are asserted before they are dereferenced,
 * because a failed ASSERT leaves the test at that point.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "platform/process.h"
#include "testsupport/http_server.h"
#include "testsupport/test_folder.h"

namespace zelmar::platform {
namespace {

using zelmar::testsupport::JsonAnswer;
using zelmar::testsupport::ReceivedRequest;
using zelmar::testsupport::ScriptedResponse;
using zelmar::testsupport::TestHttpServer;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  TestHttpServer server([](const ReceivedRequest& r) {
    // Reporting the received size in the answer proves the body's way in and out at once: {"a":1}
    // is 7 bytes, so the client must get back {"seen":7}.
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
  // The server sent "Retry-After"; asking in lower case checks that lookup ignores case.
  EXPECT_EQ(resp->Header("retry-after"), "7");
  EXPECT_EQ(resp->Header("absent"), "");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/v1/thing?x=1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Probe"), "yes");
  // With an Expect header libcurl may hold the body back while it waits for an interim answer, so
  // the client must not send one.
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
  // The length must be stated as 0 rather than left out, so that the server knows no body follows.
  EXPECT_EQ(reqs[0].Header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].Body, "");
}

TEST(HttpClient, StreamsABodyOfUnknownLength) {
  TestHttpServer server([](const ReceivedRequest&) { return ScriptedResponse{200}; });
  std::string want;
  // The pieces differ by their number, so a lost, repeated or swapped part shows in the
  // comparison. They add up to 48890 bytes.
  for (int i = 0; i < 5000; ++i) want += "piece" + std::to_string(i) + ";";
  size_t at = 0;
  int calls = 0;
  BodySource source = [&](std::span<char> buf) -> Result<size_t> {
    ++calls;
    // Limiting a piece to 777 bytes makes the client ask many times: 48890 bytes take at least 63
    // calls, the 63rd giving at most 716. Once everything is handed out, want.size() - at is 0,
    // and that 0 ends the body.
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
    // Two calls deliver 10 bytes each and the third fails, so the error strikes after part of the
    // body has been produced.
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
  // The limit is inclusive: 1048576 bytes pass and 1048577 fail. The empty body checks that a cap
  // does not disturb an answer without content.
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
  // More than one piece shows that the 300000 bytes were not gathered first and handed over whole.
  EXPECT_GT(pieces, 1);

  // The sink refuses the very first piece, and its own error must come back from Do().
  const Error full = Error::New("disk full");
  resp = HttpClient().Do(Context::Background(), {.URL = server.Origin() + "/file",
                                                 .Sink = [&](std::string_view) { return full; }});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), full));

  // The cap counts bytes given to a Sink too: 299999 are allowed and 300000 arrive, so the
  // exchange fails although the sink accepts everything.
  resp = HttpClient().Do(Context::Background(), {.URL = server.Origin() + "/file",
                                                 .MaxResponseBytes = body.size() - 1,
                                                 .Sink = [](std::string_view) { return Error(); }});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrResponseTooLarge()));
}

TEST(HttpClient, RedirectsFollowedOrRefused) {
  TestHttpServer server([](const ReceivedRequest& r) {
    // The body "moved" differs from the final "here", so a client that returned the redirect's own
    // body would be caught.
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
  // Still 1, from the followed exchange above: the refusing client must not have requested the
  // target at all.
  EXPECT_EQ(server.Count("/new"), 1u);
}

TEST(HttpClient, AskedRedirectsFollowTheHooksDecision) {
  // /r0 -> /r1 -> /r2 -> /end, each by a relative Location.
  TestHttpServer server([](const ReceivedRequest& r) {
    if (r.Target == "/r0") return ScriptedResponse{302, {{"Location", "/r1"}}, "moved"};
    // Without a leading slash, "r2" is resolved against the directory of /r1 and gives /r2; the
    // other two locations replace the whole path.
    if (r.Target == "/r1") return ScriptedResponse{307, {{"Location", "r2"}}, "moved"};
    if (r.Target == "/r2") return ScriptedResponse{301, {{"Location", "/end?x=1"}}, "moved"};
    return ScriptedResponse{200, {}, "end"};
  });
  HttpClient asking({.Redirects = RedirectPolicy::kAsk});
  std::vector<std::pair<std::string, int>> asked;
  const Error refusal = Error::New("test: no further");
  // Makes a hook that lets `allowed` redirects pass and refuses the next. With hookUpTo(1), the
  // first redirect comes with requests = 1 and goes on, the second with 2 and gets `refusal`. The
  // hook notes each question in `asked` before it decides, so a refused redirect is listed too.
  // `asked` is shared by the hooks made here and has to be cleared between exchanges.
  auto hookUpTo = [&](int allowed) {
    return [&asked, &refusal, allowed](const std::string& next, int requests) -> Error {
      asked.emplace_back(next, requests);
      return requests <= allowed ? Error() : refusal;
    };
  };

  Result<HttpResponse> followed =
      asking.Do(Context::Background(), {.URL = server.Origin() + "/r0", .OnRedirect = hookUpTo(3)});
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->Status, 200);
  EXPECT_EQ(followed->Body, "end");
  // The hook must see absolute URLs although the server sent relative ones, with the count
  // starting at 1.
  const std::vector<std::pair<std::string, int>> wantAsked = {{server.Origin() + "/r1", 1},
                                                              {server.Origin() + "/r2", 2},
                                                              {server.Origin() + "/end?x=1", 3}};
  EXPECT_EQ(asked, wantAsked);
  EXPECT_EQ(server.Count("/end?x=1"), 1u);

  // Refused at the second redirect: the hook's own error, and /r2 is never asked for.
  asked.clear();
  Result<HttpResponse> refused =
      asking.Do(Context::Background(), {.URL = server.Origin() + "/r0", .OnRedirect = hookUpTo(1)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(refusal)) << refused.error().Message();
  // Two questions were put: /r1, which was allowed, and /r2, which was refused.
  EXPECT_EQ(asked.size(), 2u);
  // The one request for /r2 stems from the first, fully followed chain.
  EXPECT_EQ(server.Count("/r2"), 1u);

  // Without a hook, kAsk refuses like kRefuse.
  Result<HttpResponse> noHook = asking.Do(Context::Background(), {.URL = server.Origin() + "/r0"});
  ASSERT_FALSE(noHook);
  EXPECT_TRUE(Is(noHook.error(), ErrRedirectsDisabled()));
  // The two earlier chains each asked for /r1 once; this one had to stop at /r0, so the count
  // stays at 2.
  EXPECT_EQ(server.Count("/r1"), 2u);
}

TEST(HttpClient, AskedRedirectsKeepCredentialsOnTheirOrigin) {
  TestHttpServer other([](const ReceivedRequest&) { return ScriptedResponse{200, {}, "other"}; });
  // The chain first stays on this server (/post to /same) and then leaves for `other`, so one
  // exchange shows both when credentials are kept and when they are dropped.
  TestHttpServer server([&](const ReceivedRequest& r) {
    if (r.Target == "/post") return ScriptedResponse{303, {{"Location", "/same"}}, ""};
    if (r.Target == "/same") return ScriptedResponse{302, {{"Location", other.URL("/x")}}, ""};
    return ScriptedResponse{404};
  });
  HttpClient asking({.Redirects = RedirectPolicy::kAsk});
  Result<HttpResponse> resp = asking.Do(
      Context::Background(), {.Method = "POST",
                              .URL = server.Origin() + "/post",
                              .Headers = {{"Authorization", "Bearer secret"}, {"X-Kept", "1"}},
                              .Body = "payload",
                              .OnRedirect = [](const std::string&, int) { return Error(); }});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Body, "other");
  auto same = server.Requests();
  // Index 0 is the original POST and index 1 the request that followed the 303.
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].Method, "GET");  // a 303 continues without the body
  EXPECT_EQ(same[1].Body, "");
  EXPECT_EQ(same[1].Header("Authorization"), "Bearer secret");
  auto away = other.Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].HasHeader("Authorization"));
  // Only the credentials are held back; an ordinary header still crosses to the other server.
  EXPECT_EQ(away[0].Header("X-Kept"), "1");
}

TEST(HttpClient, OnHeadSeesTheFinalHeadBeforeTheBody) {
  TestHttpServer server([](const ReceivedRequest& r) {
    if (r.Target == "/old") return ScriptedResponse{302, {{"Location", "/new"}}, "moved"};
    if (r.Target == "/empty") return ScriptedResponse{204};
    // Answers /new, where /old leads, and also /big, used at the end of the test. The body is
    // large enough to reach the sink in several pieces.
    ScriptedResponse resp{200, {}, std::string(200000, 'b')};
    resp.Reason = "Fine";
    resp.ChunkBytes = 50000;
    return resp;
  });
  struct Case {
    std::string path;
    int wantStatus;
    std::string wantReason;
    int64_t wantLength;
  };
  // /old expects the values of /new, because the head of the 302 must not be reported. /empty
  // checks that OnHead also runs without a body; its answer sets no Reason and is expected to
  // carry "Scripted".
  const Case cases[] = {{"/old", 200, "Fine", 200000}, {"/empty", 204, "Scripted", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> events;
    Result<HttpResponse> resp =
        HttpClient().Do(Context::Background(),
                        {.URL = server.Origin() + c.path,
                         .Sink = [&](std::string_view piece) -> Error {
                           // Consecutive pieces count as one event, since their number depends on
                           // how the data arrives. A head reported late or twice would still show
                           // up as an extra entry.
                           if (events.empty() || events.back() != "body") events.push_back("body");
                           // No piece may exceed 64 KiB, even though the body has 200000 bytes.
                           EXPECT_LE(piece.size(), 65536u);
                           return {};
                         },
                         .OnHead = [&](const HttpResponse& head) -> Error {
                           events.push_back("head " + std::to_string(head.Status) + " " +
                                            head.Reason + " " + std::to_string(head.ContentLength));
                           return {};
                         }});
    ASSERT_TRUE(resp) << resp.error().Message();
    std::vector<std::string> want = {"head " + std::to_string(c.wantStatus) + " " + c.wantReason +
                                     " " + std::to_string(c.wantLength)};
    // For the empty answer the head must be the only event: the sink is not called with an empty
    // piece.
    if (c.wantLength > 0) want.push_back("body");
    EXPECT_EQ(events, want);
  }

  // An error from OnHead ends the exchange with it, before any body.
  const Error stop = Error::New("test: not this one");
  bool bodySeen = false;
  Result<HttpResponse> refused =
      HttpClient().Do(Context::Background(), {.URL = server.Origin() + "/big",
                                              .Sink = [&](std::string_view) -> Error {
                                                bodySeen = true;
                                                return {};
                                              },
                                              .OnHead = [&](const HttpResponse&) { return stop; }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(stop));
  EXPECT_FALSE(bodySeen);
}

TEST(HttpClient, TransportFailuresSayWhereTheyHappened) {
  {
    // The body is just 9 bytes against the 1000 given beside it, so the exchange breaks after the
    // head has arrived, which makes it a kReceive failure.
    TestHttpServer cut([](const ReceivedRequest&) {
      return ScriptedResponse{200, {}, "only part", 1000};
    });
    Result<HttpResponse> resp = HttpClient().Do(Context::Background(), {.URL = cut.Origin() + "/"});
    ASSERT_FALSE(resp);
    const HttpTransportError* terr = As<HttpTransportError>(resp.error());
    ASSERT_NE(terr, nullptr) << resp.error().Message();
    EXPECT_EQ(terr->Stage, HttpStage::kReceive);
  }
  // Declared outside the block so that the address outlives its server. Once `gone` is destroyed
  // nothing listens there, and connecting fails before any head: kSend.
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

  // A scheme the client does not speak has to fail as a transport error too, rather than read the
  // local file.
  Result<HttpResponse> badScheme =
      HttpClient().Do(Context::Background(), {.URL = "file:///etc/passwd"});
  ASSERT_FALSE(badScheme);
  EXPECT_NE(As<HttpTransportError>(badScheme.error()), nullptr);
}

// A server that accepts a request but holds the answer until it is destroyed. Two flags steer it:
// arrived_ tells the test that a request is in, released_ lets the handler go on. Each flag is set
// before Notify(), so that a waiter woken by it finds the new value.
class SlowServer {
 public:
  SlowServer()
      : server_([this](const ReceivedRequest&) {
          arrived_ = true;
          server_.Notify();
          server_.WaitUntil([this] { return released_.load(); });
          return ScriptedResponse{200, {}, "late"};
        }) {}
  // Runs before the members are destroyed, so a handler still waiting is let go before server_ is
  // torn down.
  ~SlowServer() {
    released_ = true;
    server_.Notify();
  }
  std::string Origin() const { return server_.Origin(); }
  void WaitArrived() {
    server_.WaitUntil([this] { return arrived_.load(); });
  }

 private:
  // Both flags stand before server_ because members are destroyed in reverse order: the handler
  // uses them and they must outlive the server.
  std::atomic<bool> arrived_{false};
  std::atomic<bool> released_{false};
  TestHttpServer server_;
};

TEST(HttpClient, EndedContextStopsTheExchange) {
  SlowServer server;
  CancelableContext cc = WithCancel(Context::Background());
  std::thread canceller([&] {
    // Cancelling only after the request has arrived makes sure that a running exchange is
    // interrupted, not one that has yet to start.
    server.WaitArrived();
    cc.cancel();
  });
  Result<HttpResponse> resp = HttpClient().Do(cc.ctx, {.URL = server.Origin() + "/slow"});
  // Joined before the assertions: a failed ASSERT returns, and destroying a thread that is still
  // joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled()));

  // The context has already ended here, so the exchange must fail with the same error from the
  // start.
  Result<HttpResponse> early = HttpClient().Do(cc.ctx, {.URL = server.Origin() + "/slow"});
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrCanceled()));
}

TEST(HttpClient, TimeOutIsATransportFailure) {
  SlowServer server;
  HttpClient client({.Timeout = std::chrono::milliseconds(300)});
  // The answer is held until `server` goes at the end of the test, so the 300 ms always run out
  // first. No head has arrived by then, hence kSend.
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
  explicit TlsPeer(const std::string& openssl, const testsupport::TestFolder& dir) {
    cert_ = dir / "cert.pem";
    const std::string key = dir / "key.pem";
    // Makes a key and certificate valid for one day. -nodes leaves the key unencrypted, so
    // s_server does not ask for a passphrase, and the alternative name carries the IP address that
    // the client compares with the URL.
    Result<ProcessOutput> made = RunProcessOutput(
        Context::Background(), {.Path = openssl,
                                .Args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         key, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1",
                                         "-addext", "subjectAltName=IP:127.0.0.1"}});
    // Covers both a program that could not be run and one that reported failure. ASSERT cannot be
    // used in a constructor, so the failure is recorded and the peer is left without a thread.
    if (!made || !made->Status.Success()) {
      ADD_FAILURE() << "openssl req failed";
      return;
    }
    {
      // A free port: one the system just gave out.
      TestHttpServer probe([](const ReceivedRequest&) { return ScriptedResponse{}; });
      // The probe has to be gone before s_server starts, since it occupies the port; the block
      // ends its life in time.
      port_ = probe.Port();
    }
    // The thread stays in RunProcess while s_server runs. Cancelling life_ is the expected end, so
    // the resulting error is dropped. -www makes s_server answer a GET with a status page, which
    // gives the test its 200. The locals are captured by copy because the thread outlives the
    // constructor.
    server_ = std::thread([this, openssl, key] {
      RunProcess(life_.ctx,
                 {.Path = openssl,
                  .Args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                           cert_, "-key", key, "-www", "-quiet"}},
                 {}, {})
          .IgnoreError();
    });
    // s_server needs a moment before it listens. Up to 200 tries with pauses of 25 ms allow it
    // about 5 seconds.
    for (int i = 0; i < 200 && !accepting(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Cancelling comes first, or the join would wait for a server that does not stop by itself. The
  // thread is not joinable when making the certificate failed.
  ~TlsPeer() {
    life_.cancel();
    if (server_.joinable()) server_.join();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& Cert() const { return cert_; }

 private:
  // Tries a plain TCP connection without a TLS handshake; the socket closes again on return.
  bool accepting() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }

  std::string cert_;
  unsigned short port_ = 0;
  // Governs the s_server process. It is declared before server_, whose thread uses it.
  CancelableContext life_ = WithCancel(Context::Background());
  std::thread server_;
};

TEST(HttpClient, TlsPeersMustProveWhoTheyAre) {
  Result<std::string> openssl = LookPath("openssl");
  if (!openssl) GTEST_SKIP() << "needs the openssl program to stand in as a TLS peer";
  // Declared before `peer`, so the folder with the certificate and key outlives the process that
  // uses them.
  testsupport::TestFolder dir;
  TlsPeer peer(*openssl, dir);

  // The system's authorities do not vouch for a certificate made a moment ago, so the handshake
  // fails before any head.
  Result<HttpResponse> untrusted = HttpClient().Do(Context::Background(), {.URL = peer.URL()});
  ASSERT_FALSE(untrusted);
  const HttpTransportError* terr = As<HttpTransportError>(untrusted.error());
  ASSERT_NE(terr, nullptr) << untrusted.error().Message();
  EXPECT_EQ(terr->Stage, HttpStage::kSend);

  // A self-signed certificate is its own authority: naming it as the CA file is enough for the
  // same peer to be accepted.
  Result<HttpResponse> trusted =
      HttpClient({.CAFile = peer.Cert()}).Do(Context::Background(), {.URL = peer.URL()});
  ASSERT_TRUE(trusted) << trusted.error().Message();
  EXPECT_EQ(trusted->Status, 200);
}

}  // namespace
}  // namespace zelmar::platform
