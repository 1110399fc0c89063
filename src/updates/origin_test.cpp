// The origin rule, and the update client's redirects against real servers.
#include "updates/origin.h"

#include <gtest/gtest.h>

#include "updates/fetch.h"
#include "updates/testing/fixture.h"

namespace zelmar::updates {
namespace {

using testing::Reply;
using testing::TestServer;

// Uses the default transport, so plain http is refused throughout. The cases vary one part of an
// accepted URL at a time, which ties a failure to one condition of the rule.
TEST(AllowedURL, OnlyHTTPSBelowUpdateOnTheOriginHost) {
  const std::string origin = "https://updates.example.com/update/manifest.json";
  struct Case {
    std::string_view candidate;
    bool want;
  };
  // "/update" lacks the final slash and "/updates/app" merely begins alike, so both fall outside
  // the folder. A raw backslash is not valid in a URI and already fails to parse, while "%5c"
  // parses and is caught only in the decoded path.
  const Case cases[] = {
      {"https://updates.example.com/update/x/app.zip", true},
      {"https://updates.example.com/update/app", true},
      {"http://updates.example.com/update/app", false},
      {"HTTPS://updates.example.com/update/app", false},
      {"https://other.example.com/update/app", false},
      {"https://updates.example.com:8443/update/app", false},
      {"https://user@updates.example.com/update/app", false},
      {"https://user:pw@updates.example.com/update/app", false},
      {"https://updates.example.com/downloads/app", false},
      {"https://updates.example.com/update", false},
      {"https://updates.example.com/updates/app", false},
      {"https://updates.example.com/update/../secret", false},
      {"https://updates.example.com/update/a/../../secret", false},
      {"https://updates.example.com/update/%2e%2e/secret", false},
      {"https://updates.example.com/update/..%2fsecret", false},
      {"https://updates.example.com/update/a\\b", false},
      {"https://updates.example.com/update/a%5cb", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Adds the candidate to a failure's output, since the loop shares one EXPECT line.
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(AllowedURL(origin, c.candidate), c.want);
  }
  // An empty origin has no scheme and does not parse, so even a well-formed candidate is refused.
  EXPECT_FALSE(AllowedURL("", "https://updates.example.com/update/app"));
  // Only the origin's host matters, not its path.
  EXPECT_TRUE(AllowedURL("https://updates.example.com", "https://updates.example.com/update/a"));
}

// The transport option opens http for loopback hosts and relaxes nothing else: host and port must
// still match.
TEST(AllowedURL, LoopbackHTTPOnlyWhenAllowedAndOnlyOnLoopback) {
  struct Case {
    std::string_view origin;
    std::string_view candidate;
    Transport transport;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/update/m", "http://127.0.0.1:8787/update/a",
       Transport::kAllowLoopbackHTTP, true},
      {"http://127.0.0.1:8787/update/m", "http://127.0.0.1:8787/update/a", Transport::kHTTPSOnly,
       false},
      {"http://localhost:8787/update/m", "http://localhost:8787/update/a",
       Transport::kAllowLoopbackHTTP, true},
      {"http://[::1]:8787/update/m", "http://[::1]:8787/update/a", Transport::kAllowLoopbackHTTP,
       true},
      {"http://10.0.0.5:8787/update/m", "http://10.0.0.5:8787/update/a",
       Transport::kAllowLoopbackHTTP, false},
      {"http://127.0.0.1:8787/update/m", "http://127.0.0.1:9999/update/a",
       Transport::kAllowLoopbackHTTP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(AllowedURL(c.origin, c.candidate, c.transport), c.want);
  }
}

// Fetches `url` and returns the body, or the error's text.
std::string fetch(const Fetcher& client, const std::string& url) {
  std::string body;
  // Without a Head callback the status goes unseen, so the body of an error response would come
  // back like any other.
  Error err = client.Get(Context::Background(), url,
                         FetchReceiver{.Head = {}, .Data = [&](std::string_view piece) -> Error {
                                         body += piece;
                                         return {};
                                       }});
  // The prefix keeps a failure from being mistaken for a body in the comparisons below.
  return err ? "error: " + err.Message() : body;
}

TEST(TrustedRedirects, FollowsOnlyWithinTheOriginAndTheHopLimit) {
  // Two servers give two origins, so a redirect between them is foreign although both run on the
  // local machine.
  TestServer origin, other;
  const std::string manifest = origin.URL("/update/manifest.json");
  Fetcher client(TrustedRedirects(manifest, Transport::kAllowLoopbackHTTP));

  // The relative Location is resolved against the redirecting URL before the rule sees it, so it
  // passes as an absolute URL on the same origin.
  origin.Serve("/update/moved",
               Reply{.Status = 302, .Reason = "Found", .Location = "/update/files/app"});
  origin.Serve("/update/files/app", Reply{.Body = "artifact"});
  EXPECT_EQ(fetch(client, origin.URL("/update/moved")), "artifact");

  other.Serve("/update/app", Reply{.Body = "foreign"});
  origin.Serve("/update/away",
               Reply{.Status = 302, .Reason = "Found", .Location = other.URL("/update/app")});
  EXPECT_EQ(fetch(client, origin.URL("/update/away")),
            "error: update redirect outside trusted origin: " + other.URL("/update/app"));
  // The error text alone would not show that the refusal came before the request; the hit count
  // does.
  EXPECT_EQ(other.Hits("/update/app"), 0);

  // Same host and port, but the target leaves "/update/", so staying on the server is not enough.
  origin.Serve("/update/up",
               Reply{.Status = 301, .Reason = "Moved Permanently", .Location = "/secret"});
  EXPECT_EQ(fetch(client, origin.URL("/update/up")),
            "error: update redirect outside trusted origin: " + origin.URL("/secret"));

  // A chain of redirects: the 10th request may not redirect again.
  for (int i = 0; i < 10; ++i) {
    origin.Serve("/update/hop" + std::to_string(i),
                 Reply{.Status = 307,
                       .Reason = "Temporary Redirect",
                       .Location = "/update/hop" + std::to_string(i + 1)});
  }
  // Replaces the redirect set for hop9 in the loop. hop0 to hop9 make ten requests, and the last
  // redirect is put to the rule after 9, which is still below the limit.
  origin.Serve("/update/hop9", Reply{.Body = "nine"});
  EXPECT_EQ(fetch(client, origin.URL("/update/hop0")), "nine");
  // Now hop9, the tenth request, redirects as well. Its target lies inside the origin, so only the
  // count can refuse it: 10 is not below 10.
  origin.Serve("/update/hop9",
               Reply{.Status = 307, .Reason = "Temporary Redirect", .Location = "/update/hop10"});
  origin.Serve("/update/hop10", Reply{.Body = "ten"});
  EXPECT_EQ(fetch(client, origin.URL("/update/hop0")),
            "error: update redirect outside trusted origin: " + origin.URL("/update/hop10"));
  EXPECT_EQ(origin.Hits("/update/hop10"), 0);
}

TEST(Fetcher, CancelledContextEndsTheExchange) {
  TestServer origin;
  // 1 MiB in pieces of 1024 bytes, 20 ms apart, takes about 20 seconds, so the transfer is far
  // from finished when the context is cancelled.
  origin.Serve(
      "/update/slow",
      Reply{.ChunkBytes = 1024, .ChunkDelay = std::chrono::milliseconds(20), .ZeroBytes = 1 << 20});
  Fetcher client(TrustedRedirects(origin.URL("/update/m"), Transport::kAllowLoopbackHTTP));
  CancelableContext c = WithCancel(Context::Background());
  size_t got = 0;
  Error err = client.Get(c.ctx, origin.URL("/update/slow"),
                         FetchReceiver{.Head = {}, .Data = [&](std::string_view piece) -> Error {
                                         got += piece.size();
                                         // Cancelling from within the callback, after more than
                                         // 4096 bytes, ensures that the body is already flowing.
                                         // The callback still returns no error, so the failure can
                                         // only come from the context.
                                         if (got > 4096) c.cancel();
                                         return {};
                                       }});
  // Get must hand on the context's own error; wrapped as a transport failure it would carry the
  // "updates: GET" text instead.
  EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
}

}  // namespace
}  // namespace zelmar::updates
