/*
 * Tests the client from its origin rules through single requests to authorised calls with token
 * renewal. Tests that need a server make their own FakeService, set its routes, make a call, and
 * then check both the returned error or value and the requests the service recorded. The service
 * is declared before the client that uses it, so the client is destroyed first and its background
 * renewals do not outlive what they talk to.
 */
#include "apiclient/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apiclient/sessions.h"
#include "apiclient/testing/test_support.h"

namespace zelmar::apiclient::test {
namespace {

TEST(ClientNew, OriginRules) {
  struct Case {
    const char* origin;
    bool insecureLocal;
    const char* want;  // empty when accepted
  };
  constexpr Case kCases[] = {
      {"https://api.example.com", false, ""},
      {"https://api.example.com:8443", false, ""},
      {"HTTPS://api.example.com", false, ""},
      {"https://api.example.com/", false, "invalid server URL"},
      {"https://api.example.com/v1", false, "invalid server URL"},
      {"https://api.example.com?x=1", false, "invalid server URL"},
      {"https://api.example.com#top", false, "invalid server URL"},
      {"https://user:pw@api.example.com", false, "invalid server URL"},
      {"https://user@api.example.com", false, "invalid server URL"},
      {"https://", false, "invalid server URL"},
      {"api.example.com", false, "invalid server URL"},
      {"", false, "invalid server URL"},
      {"not a url", false, "invalid server URL"},
      {"http://api.example.com", true, "server requires HTTPS"},
      {"http://localhost:8787", false, "server requires HTTPS"},
      {"http://localhost:8787", true, ""},
      {"http://127.0.0.1:8787", false, "server requires HTTPS"},
      {"http://127.0.0.1:8787", true, ""},
      {"http://127.9.8.7", true, ""},
      {"http://[::1]:8787", false, "server requires HTTPS"},
      {"http://[::1]:8787", true, ""},
      {"http://localhost.example.com", true, "server requires HTTPS"},
      {"http://128.0.0.1", true, "server requires HTTPS"},
      {"http://[::2]", true, "server requires HTTPS"},
      {"ftp://localhost", true, "server requires HTTPS"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.origin);
    Result<std::unique_ptr<Client>> client =
        Client::New(c.origin, std::nullopt, c.insecureLocal, nullptr);
    if (*c.want == '\0') {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ((*client)->base(), c.origin);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.want);
    }
  }
}

TEST(ClientNew, OnlyTheExactTextTrueIsInsecureLocal) {
  struct Case {
    const char* setting;
    bool want;
  };
  // Neither case nor surrounding space is forgiven: "TRUE" and " true" both leave the setting off.
  constexpr Case kCases[] = {{"true", true}, {"TRUE", false},  {"True", false}, {"1", false},
                             {"", false},    {" true", false}, {"false", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(ParseInsecureLocal(c.setting), c.want);
  }
}

TEST(ClientRequest, Framing) {
  FakeService service;
  service.SetRoute("/v1/echo", [](const ReceivedRequest&) {
    // The names differ in case from the usual ones and "extra" is unknown, so the record is filled
    // only if decoding matches names in any case and ignores members it does not know.
    return JsonAnswer(200, R"({"Token":"tok-SECRET-x","USERNAME":"bo","extra":true})");
  });
  auto client = NewClient(service);
  ASSERT_TRUE(client);

  wire::Session got;
  Error err = client->request(Context::Background(), "/echo", "tok-SECRET-a",
                              AsJson(wire::Login{"u", "p"}), Into(got));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got.Token, "tok-SECRET-x");
  EXPECT_EQ(got.Username, "bo");
  // The same route with no token, body or destination: the content type is still sent, but the
  // Authorization header is left out instead of being sent empty.
  err = client->request(Context::Background(), "/echo", "", std::monostate{}, {});
  ASSERT_FALSE(err) << err.Message();

  std::vector<ReceivedRequest> reqs = service.Requests();
  // Asserted before indexing, since a missing request would make reqs[1] read past the end.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/v1/echo");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-SECRET-a");
  EXPECT_EQ(reqs[0].Body, R"({"username":"u","password":"p"})");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].Body, "");
}

TEST(ClientRequest, Answers) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool withDestination;
    const char* wantMessage;  // empty for success
    int wantStatus;           // of the APIError; 0 when none
    const char* wantCode;
    int wantRetryAfter;
  };
  const std::string html = "<html><body>Internal error</body></html>";
  // One byte over the limit. Together with the row of exactly kMaxResponseBytes it fixes the
  // boundary: 8,388,608 bytes pass and 8,388,609 fail.
  const std::string tooBig(kMaxResponseBytes + 1, ' ');
  // The 503 row shows that a delay of 30 is added to the message, while a date in Retry-After
  // counts as 0 and adds nothing. The row with an empty message keeps the code "bad" and gets only
  // the default text. An oversized 500 is reported by its size, because the body limit stops the
  // exchange before the status is looked at. The exact 8 MiB body is all spaces, which is not
  // JSON, so that row has no destination.
  const Case cases[] = {
      {"503 with Retry-After",
       {503,
        {{"Retry-After", "30"}},
        R"({"error":{"code":"busy","message":"Try later"},"requestId":"r-1"})"},
       true,
       "Try later (retry in 30 seconds)",
       503,
       "busy",
       30},
      {"500 with HTML",
       {500, {{"Content-Type", "text/html"}}, html},
       true,
       "Server unavailable",
       500,
       "server_error",
       0},
      {"429 with a date as Retry-After",
       {429,
        {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
        R"({"error":{"code":"slow","message":"Slow down"}})"},
       true,
       "Slow down",
       429,
       "slow",
       0},
      {"400 with an empty message",
       {400, {}, R"({"error":{"code":"bad","message":""}})"},
       true,
       "Server unavailable",
       400,
       "bad",
       0},
      {"names in another case",
       {403, {}, R"({"ERROR":{"CODE":"no","Message":"Forbidden"}})"},
       true,
       "Forbidden",
       403,
       "no",
       0},
      {"200 with 8 MiB + 1", {200, {}, tooBig}, false, "Server response too large", 0, "", 0},
      {"500 with 8 MiB + 1", {500, {}, tooBig}, false, "Server response too large", 0, "", 0},
      {"200 with exactly 8 MiB",
       {200, {}, std::string(kMaxResponseBytes, ' ')},
       false,
       "",
       0,
       "",
       0},
      {"302 redirect",
       {302, {{"Location", "/v1/elsewhere"}}, ""},
       true,
       "Server unavailable",
       0,
       "",
       0},
      {"200 not JSON", {200, {}, "<html/>"}, true, "Invalid server response", 0, "", 0},
      {"200 wrong type", {200, {}, R"({"token":42})"}, true, "Invalid server response", 0, "", 0},
      {"200 not JSON, nothing to fill", {200, {}, "<html/>"}, false, "", 0, "", 0},
      {"body cut short",
       {200, {}, R"({"tok)", 500},
       true,
       "Could not read server response",
       0,
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.SetRoute("/v1/thing", [&](const ReceivedRequest&) { return c.answer; });
    auto client = NewClient(service);
    ASSERT_TRUE(client);
    wire::Session dest;
    // An empty Destination leaves the body undecoded, which is why "<html/>" succeeds without one
    // and fails with one.
    Error err = client->request(Context::Background(), "/thing", "", std::monostate{},
                                c.withDestination ? Into(dest) : Destination{});
    if (*c.wantMessage == '\0') {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.wantMessage);
    const wire::APIError* apiErr = As<wire::APIError>(err);
    // Zero marks failures that are not a non-2xx answer of the service, such as the refused
    // redirect or a body that cannot be decoded; these must not carry an APIError.
    if (c.wantStatus == 0) {
      EXPECT_EQ(apiErr, nullptr);
    } else {
      ASSERT_NE(apiErr, nullptr);
      EXPECT_EQ(apiErr->Status, c.wantStatus);
      EXPECT_EQ(apiErr->Detail.Code, c.wantCode);
      EXPECT_EQ(apiErr->RetryAfter, c.wantRetryAfter);
    }
    // Following the redirect would show up as a request here. Rows that expect success have
    // already moved on to the next case.
    EXPECT_EQ(service.Count("/v1/elsewhere"), 0u);
  }
}

TEST(ClientRequest, TransportFailuresAndEndedContexts) {
  std::string closedOrigin;
  {
    // The service ends with this block, which leaves an origin where nothing is listening.
    FakeService gone;
    closedOrigin = gone.Origin();
  }
  auto client = Client::New(closedOrigin, std::nullopt, true, nullptr);
  ASSERT_TRUE(client);
  Error err = (*client)->request(Context::Background(), "/x", "", std::monostate{}, {});
  EXPECT_TRUE(Is(err, ErrServerUnavailable()));
  EXPECT_EQ(err.Message(), "Server unavailable");

  CancelableContext cc = WithCancel(Context::Background());
  cc.cancel();
  err = (*client)->request(cc.ctx, "/x", "", std::monostate{}, {});
  // The origin is the dead one that gave ErrServerUnavailable above; the cancellation wins because
  // request looks at the context before it sorts out the failure.
  EXPECT_TRUE(Is(err, ErrCanceled()));

  FakeService service;
  auto live = NewClient(service);
  ASSERT_TRUE(live);
  err = live->request(Context::Background(), "/x", "", AudioUpload{"/nonexistent/audio.wav"}, {});
  // The upload is opened before the exchange starts, so the file error arrives unchanged and the
  // service sees nothing.
  EXPECT_TRUE(Is(err, ErrNotExist())) << err.Message();
  EXPECT_EQ(service.Requests().size(), 0u);

  // A folder opens but cannot be read: the upload fails the request while
  // it is being sent.
  err = live->request(Context::Background(), "/x", "", AudioUpload{::testing::TempDir()}, {});
  // Unlike the missing file, this failure happens inside the exchange, so it is reported as a
  // transport failure and the file error is only logged.
  EXPECT_TRUE(Is(err, ErrServerUnavailable())) << err.Message();
  EXPECT_EQ(service.Count("/v1/x"), 0u);
}

// A small script used both as the request and as the answer. Its id and times are fixed, so
// FixScript's comparison passes and only the text can differ.
model::Script oneSegment(std::string text = "hello") {
  model::Script s;
  s.Segments = {{"s1", 0, 1000, std::move(text)}};
  return s;
}

TEST(ClientAuthorized, RenewsOnceAfter401) {
  FakeService service;
  auto client = NewClient(service);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->sessions().Login(Context::Background(), kUser, kPassword));
  const std::string first = "Bearer " + service.LastToken();
  // Refuses the first token only, so the call can succeed just by coming back with another one.
  service.SetRoute("/v1/llm/fix-script", [&](const ReceivedRequest& r) {
    if (r.Header("Authorization") == first) {
      return JsonAnswer(401, R"({"error":{"code":"expired","message":"Token expired"}})");
    }
    return JsonAnswer(200, json::Encode(oneSegment("Hello.")));
  });
  Result<model::Script> fixed = client->FixScript(Context::Background(), oneSegment(), "");
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(fixed->Segments[0].Text, "Hello.");
  // One sign-in by the test and one by the renewal.
  EXPECT_EQ(service.Count("/v1/auth/login"), 2u);
  std::vector<ReceivedRequest> reqs = service.Requests();
  // In order: sign-in, the refused call, the renewal, and the repeated call at index 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].Header("Authorization"), "Bearer " + service.LastToken());
  EXPECT_NE(reqs[3].Header("Authorization"), first);
}

TEST(ClientAuthorized, SecondRejectionInvalidatesTheSession) {
  FakeService service;
  ChangeLog changes;  // outlives the client, whose renewals report to it
  auto client = NewClient(service);
  ASSERT_TRUE(client);
  // Set before signing in, so that the sign-in is the first change recorded.
  client->sessions().SetOnChange(changes.Handler());
  ASSERT_TRUE(client->sessions().Login(Context::Background(), kUser, kPassword));
  int calls = 0;
  service.SetRoute("/v1/llm/fix-script", [&](const ReceivedRequest&) {
    ++calls;
    // Numbering the answers shows which one reaches the caller: "Rejected 2" proves that the error
    // of the retry is returned.
    return JsonAnswer(401, "{\"error\":{\"code\":\"expired\",\"message\":\"Rejected " +
                               std::to_string(calls) + "\"}}");
  });
  Result<model::Script> fixed = client->FixScript(Context::Background(), oneSegment(), "");
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().Message(), "Rejected 2");
  ASSERT_NE(As<wire::APIError>(fixed.error()), nullptr);
  EXPECT_EQ(As<wire::APIError>(fixed.error())->Status, 401);
  // Exactly two calls: a second 401 must not start another round of renewal.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(client->sessions().GetSession().Username, "");
  // Sign-in, renewal, invalidation; the newest revision is the empty session.
  std::vector<wire::SessionInfo> infos = changes.WaitFor(3);
  ASSERT_EQ(infos.size(), 3u);
  // The newest entry is found by its revision, so the test does not depend on the order in which
  // the changes were reported.
  const wire::SessionInfo* newest = &infos[0];
  for (const auto& info : infos) {
    if (info.Revision > newest->Revision) newest = &info;
  }
  EXPECT_EQ(newest->Username, "");
  EXPECT_EQ(newest->Revision, 3u);
  // The credentials stay in memory: the next call signs in silently.
  Result<std::string> token = client->sessions().Ensure(Context::Background(), "");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, service.LastToken());
}

TEST(ClientAuthorized, NeedsASession) {
  FakeService service;
  auto client = NewClient(service);
  ASSERT_TRUE(client);
  // The script is valid, so the failure comes from the token step and not from the input check.
  // With no sign-in before it, the call stops there and no request is sent.
  Result<model::Script> fixed = client->FixScript(Context::Background(), oneSegment(), "");
  ASSERT_FALSE(fixed);
  EXPECT_TRUE(Is(fixed.error(), ErrLoginRequired()));
  EXPECT_EQ(service.Requests().size(), 0u);
}

}  // namespace
}  // namespace zelmar::apiclient::test
