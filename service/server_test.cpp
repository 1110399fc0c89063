/*
 * Starts the HTTP server on a loopback port and checks its contract from the client's side:
 * sign-in and token life, refusals by route, size and content, transcription, script cleanup,
 * message framing, served files and shutdown. The fixture starts a server before the test body,
 * and start() replaces it when a test needs folders or another slot limit. Whole requests go
 * through send(); a Connection is used where a test must control the bytes, the pauses or the
 * hang-up itself. Protected calls first need a token(), and expectRefusal() checks the shared
 * error form. Server threads read the fixture's atomic clock, so storing to now_ moves token time
 * without waiting.
 */
#include "service/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "logging/logger.h"
#include "model/model.h"
#include "service/cues.h"
#include "service/testing/test_support.h"
#include "testsupport/log_capture.h"
#include "testsupport/test_folder.h"
#include "wire/wire.h"

namespace zelmar::service {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Call;
using testing::Connection;

// The log test also searches the captured output for this exact text, so it must stay distinctive
// enough not to turn up in a log line by chance.
constexpr std::string_view kPassword = "s3cret pass";
// A fixed start makes expiry exact: 1,900,000,000 plus the default lifetime of 12 h (43,200 s) is
// 2030-03-18T05:46:40Z, the literal that the sign-in test looks for. Changing this value means
// changing that literal too.
constexpr int64_t kStartSec = 1'900'000'000;

using TempDir = testsupport::TestFolder;

// Plain concatenation gives valid JSON because the Base64 alphabet has no quote, backslash or
// control character that would need escaping.
std::string audioBody(std::string_view wav) {
  return R"({"audioBase64":")" + Base64Encode(wav) + R"("})";
}

// Makes sound without words: a sine of 0.05 rad per sample (about 127 Hz at 16 kHz) whose loudness
// is swelled by a much slower sine. The peak of 6000 stays well inside the int16_t range. The
// result is raw PCM of two bytes per sample, without a WAV header.
std::string samplesOfTone(size_t count) {
  std::string pcm(count * 2, '\0');
  // Samples are copied in the host's byte order, while WAV data is little-endian, so this counts
  // on a little-endian machine. memcpy avoids a misaligned int16_t write into the string's bytes.
  for (size_t i = 0; i < count; ++i) {
    auto s = static_cast<int16_t>(6000 * std::sin(i * 0.05) * std::sin(i * 0.0007));
    std::memcpy(&pcm[2 * i], &s, 2);
  }
  return pcm;
}

// Owns one running server and the clock it reads. Google Test builds a new fixture for each test,
// so sign-ins and clock changes do not carry over from one test to the next; the recogniser is the
// part that is shared.
class ServiceTest : public ::testing::Test {
 protected:
  // The default server has no updates folder and no releases folder, which is the state the first
  // check of the update test relies on.
  void SetUp() override { start(""); }

  // Replaces the running server, if there is one, with a new one that has the same two users. Call
  // it before token() and before opening a Connection: the port may change, and the token should
  // come from the server under test. A failed ASSERT leaves only this function, so the calling
  // test body would go on.
  void start(std::string updatesDir, std::string releasesDir = {}, int maxTranscriptions = 8) {
    // The old server is stopped first, so two servers never use the recogniser at the same time;
    // the old object itself is destroyed by the assignment at the end.
    if (server_) server_->Stop();
    ServerOptions options;
    ASSERT_FALSE(options.Users.Set("dev", kPassword, 1000));
    ASSERT_FALSE(options.Users.Set("ana", "another one", 1000));
    // The server keeps a plain pointer and the recogniser must outlive it, hence one shared
    // instance instead of a member or a local.
    options.Speech = &testing::SharedRecognizer();
    options.UpdatesDir = std::move(updatesDir);
    options.ReleasesDir = std::move(releasesDir);
    // Runs on the server's threads and captures this, so the fixture must outlive the server and
    // now_ must be atomic.
    options.Now = [this] { return Time::FromUnix(now_.load(), 0); };
    // An unusual value on purpose of the check: the busy test expects "7" in Retry-After, which
    // shows that the option is used and not the default of 10.
    options.BusyRetryAfter = 7s;
    options.MaxTranscriptions = maxTranscriptions;
    Result<std::unique_ptr<Server>> server = Server::Start(std::move(options));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // Asked anew for each call because port 0 lets the system choose, so a restarted server may
  // listen elsewhere. It needs a live server_ and must not be called after a reset().
  uint16_t port() const { return server_->Port(); }

  // Calls that name no Method reach the POST-only routes, so tests spell out GET, HEAD or PUT and
  // leave POST to the default.
  Answer send(Call call) { return testing::Send(port(), call); }

  // Encodes through the wire record, so quotes or tabs in a name reach the server properly
  // escaped. Tests of malformed bodies bypass this and write the JSON by hand.
  Answer login(std::string_view username, std::string_view password) {
    return send({.Target = "/v1/auth/login",
                 .Body = json::Encode(wire::Login{std::string(username), std::string(password)})});
  }

  // Signs in as dev and opens a new session with each call, so two calls give two independent
  // tokens. It uses EXPECT because the ASSERT macros of Google Test need a function that returns
  // void; after a failed sign-in the caller goes on and fails at its own checks.
  std::string token() {
    Answer a = login("dev", kPassword);
    EXPECT_EQ(a.Status, 200) << a.Body;
    wire::Session session;
    EXPECT_FALSE(wire::Decode(a.Body, session));
    return session.Token;
  }

  // A refusal in the contract's form: {"error":{"code","message"},"requestId"},
  // the request identity also in the X-Request-Id header.
  static void expectRefusal(const Answer& a, int status, std::string_view code,
                            std::string_view message = {}) {
    // Checks a refusal in full, not just its status. An ASSERT that fails here ends this helper
    // but not the calling test.
    EXPECT_EQ(a.Status, status) << a.Body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    Result<boost::json::value> doc = json::Parse(a.Body);
    ASSERT_TRUE(doc) << a.Body;
    ASSERT_TRUE(doc->is_object());
    wire::APIError err;
    ASSERT_FALSE(wire::Decode(a.Body, err)) << a.Body;
    EXPECT_EQ(err.Detail.Code, code);
    EXPECT_FALSE(err.Detail.Message.empty());
    // An empty expected message means that the wording is left open; the check above still
    // requires the server to send some text.
    if (!message.empty()) {
      EXPECT_EQ(err.Detail.Message, message);
    }
    EXPECT_FALSE(err.RequestID.empty());
    // The same identity in body and header lets a client report either one and still point at the
    // same request.
    EXPECT_EQ(err.RequestID, a.Header("X-Request-Id"));
  }

  // Declared before server_ because members are destroyed in reverse order: the server and its
  // threads must be gone before the clock they read.
  std::atomic<int64_t> now_{kStartSec};
  std::unique_ptr<Server> server_;
};

TEST_F(ServiceTest, SignInChecksTheUsersFile) {
  struct SignInCase {
    std::string_view username;
    std::string_view password;
    int wantStatus;
    std::string_view wantUser;
  };
  // The refused rows cover a wrong password, a password with a trailing space, another user's
  // password, a name in the wrong case, an unknown name and empty fields. They must give the same
  // code and message, so an answer does not reveal whether the name exists.
  const SignInCase cases[] = {
      {"dev", kPassword, 200, "dev"},
      {"  dev\t", kPassword, 200, "dev"},  // the name is trimmed, the password is not
      {"ana", "another one", 200, "ana"},
      {"dev", "s3cret pass ", 401, ""},
      {"dev", "another one", 401, ""},
      {"Dev", kPassword, 401, ""},
      {"nobody", kPassword, 401, ""},
      {"dev", "", 401, ""},
      {"", "", 401, ""},
  };
  // Collects tokens across the three successful rows. Two of them sign in as dev, so this also
  // shows that a repeated sign-in gets a new token and not the earlier one.
  std::set<std::string> tokens;
  for (const SignInCase& c : cases) {
    SCOPED_TRACE(std::string(c.username) + "/" + std::string(c.password));
    Answer a = login(c.username, c.password);
    if (c.wantStatus != 200) {
      expectRefusal(a, c.wantStatus, "invalid_credentials", "Invalid username or password");
      continue;
    }
    ASSERT_EQ(a.Status, 200) << a.Body;
    // The answer carries a bearer token, so no cache on the way may keep a copy.
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    wire::Session session;
    ASSERT_FALSE(wire::Decode(a.Body, session));
    EXPECT_EQ(session.Username, c.wantUser);
    EXPECT_EQ(session.Token.size(), 64u);
    EXPECT_TRUE(tokens.insert(session.Token).second);
    // start() sets no TokenLifetime, so this pins the 12-hour default as well as the use of the
    // injected clock. The next check pins the JSON text of the same moment: UTC, whole seconds,
    // with a Z.
    EXPECT_EQ(session.ExpiresAt, Time::FromUnix(kStartSec + 12 * 3600, 0));
    EXPECT_NE(a.Body.find(R"("expiresAt":"2030-03-18T05:46:40Z")"), std::string::npos) << a.Body;
  }
}

TEST_F(ServiceTest, SignInRefusesBodiesThatAreNotALogin) {
  // These fail at decoding: no JSON, JSON that is not an object, a member of the wrong type, and
  // text after a complete object. An object that merely lacks its members is another matter: {}
  // decodes and is refused with 401, as the test of several requests on one connection shows.
  const std::string_view bodies[] = {"", "not json", "[1,2]", R"({"username":5,"password":"x"})",
                                     R"({"username":"dev","password":"x"} trailing)"};
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    expectRefusal(send({.Target = "/v1/auth/login", .Body = std::string(body)}), 400,
                  "invalid_request");
  }
  // Member names match without regard to case, as the client's records do.
  Answer a = send({.Target = "/v1/auth/login",
                   .Body = R"({"UserName":"dev","PASSWORD":")" + std::string(kPassword) + "\"}"});
  EXPECT_EQ(a.Status, 200) << a.Body;
}

TEST_F(ServiceTest, TokenExpiresWithTheClock) {
  std::string t = token();
  model::Script script;
  script.Segments = {{"a", 0, 1000, "hello"}};
  // A valid request with an empty target, so the status depends on the token alone: 200 while it
  // lives, 401 afterwards.
  const std::string body = json::Encode(wire::ScriptRequest{script, ""});
  struct Step {
    int64_t atSec;
    int wantStatus;
  };
  // The order matters. The first two steps fix the boundary: the last second before expiry is
  // accepted, the expiry second itself is not. The third turns the clock back to the sign-in time
  // after the token has been seen as expired, and it must stay dead.
  const Step steps[] = {
      {kStartSec + 12 * 3600 - 1, 200},
      {kStartSec + 12 * 3600, 401},
      {kStartSec, 401},  // an expired token does not come back
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atSec);
    now_ = s.atSec;
    Answer a = send({.Target = "/v1/llm/fix-script", .Body = body, .Token = t});
    if (s.wantStatus == 200) {
      EXPECT_EQ(a.Status, 200) << a.Body;
    } else {
      expectRefusal(a, 401, "unauthorized");
      // Bearer authentication names the reason in this header, so a client can tell an expired or
      // unknown token from a refusal of the request itself.
      EXPECT_EQ(a.Header("WWW-Authenticate"), R"(Bearer error="invalid_token")");
    }
  }
  // A new sign-in at the later time works again.
  now_ = kStartSec + 13 * 3600;
  EXPECT_EQ(send({.Target = "/v1/llm/fix-script", .Body = body, .Token = token()}).Status, 200);
}

TEST_F(ServiceTest, AuthorisedCallsRefuseMissingAndWrongTokens) {
  std::string good = token();
  std::string altered = good;
  // Changes one character and makes sure it really changes: an 'a' becomes 'b', anything else
  // becomes 'a'. The length stays right, so the refusal comes from the value and not the shape.
  altered[0] = altered[0] == 'a' ? 'b' : 'a';
  // In order: no header, a scheme without a token, a wrong token, a good token under another
  // scheme, and a good token without a scheme.
  const std::vector<std::pair<std::string, std::string>> headers[] = {
      {},
      {{"Authorization", "Bearer"}},
      {{"Authorization", "Bearer " + altered}},
      {{"Authorization", "Basic " + good}},
      {{"Authorization", good}},
  };
  const std::string_view targets[] = {"/v1/llm/fix-script", "/v1/stt/transcribe",
                                      "/v1/auth/logout"};
  for (std::string_view target : targets) {
    for (const auto& h : headers) {
      SCOPED_TRACE(std::string(target) + " " + (h.empty() ? "" : h[0].second));
      // The body {} is no valid request for the script and upload routes either, so a 401 here
      // shows that the token is judged before the body.
      expectRefusal(send({.Target = std::string(target), .Body = "{}", .Headers = h}), 401,
                    "unauthorized");
    }
  }
  // The scheme's name is not case-sensitive.
  EXPECT_EQ(send({.Target = "/v1/llm/fix-script",
                  .Body = "{}",
                  .Headers = {{"Authorization", "bearer " + good}}})
                .Status,
            400);
}

TEST_F(ServiceTest, LogoutRevokesOnlyItsToken) {
  // Two sessions of the same user, which is what makes the last check meaningful: sign-out must
  // end one token and not everything that belongs to dev.
  std::string first = token();
  std::string second = token();
  Answer out = send({.Target = "/v1/auth/logout", .Token = first});
  EXPECT_EQ(out.Status, 204) << out.Body;
  EXPECT_TRUE(out.Body.empty());
  expectRefusal(send({.Target = "/v1/llm/fix-script", .Body = "{}", .Token = first}), 401,
                "unauthorized");
  // A second sign-out with the same token is refused like any other call with a dead token; it is
  // not quietly answered with 204 again.
  expectRefusal(send({.Target = "/v1/auth/logout", .Token = first}), 401, "unauthorized");
  // The other session is untouched: a bad body, not a bad token.
  expectRefusal(send({.Target = "/v1/llm/fix-script", .Body = "{}", .Token = second}), 400,
                "invalid_script");
}

TEST_F(ServiceTest, UnknownPathsAndMethodsAreRefused) {
  struct RouteCase {
    std::string_view method;
    std::string_view target;
    int wantStatus;
    std::string_view wantCode;
    std::string_view wantAllow;
  };
  // None of these requests carries a token, so the 404 and 405 answers show that the route and the
  // method are judged before the sign-in. The POST to /update/ gets its 405 although this server
  // has no updates folder. A trailing slash makes a different, unknown path.
  const RouteCase cases[] = {
      {"POST", "/v1/auth/signin", 404, "not_found", ""},
      {"POST", "/", 404, "not_found", ""},
      {"POST", "/v1/stt/transcribe/", 404, "not_found", ""},
      {"GET", "/v1/auth/login", 405, "method_not_allowed", "POST"},
      {"PUT", "/v1/llm/fix-script", 405, "method_not_allowed", "POST"},
      {"POST", "/update/manifest.json", 405, "method_not_allowed", "GET, HEAD"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Answer a = send({.Method = std::string(c.method), .Target = std::string(c.target)});
    expectRefusal(a, c.wantStatus, c.wantCode);
    // For the 404 rows the expected value is empty: Allow has a meaning only where the path exists
    // and the method is wrong.
    EXPECT_EQ(a.Header("Allow"), c.wantAllow);
  }
}

// What the client checks of every cleanup answer.
void expectSameCues(const model::Script& in, const model::Script& out) {
  Error err = wire::ValidateScript(out);
  EXPECT_FALSE(err) << err.Message();
  // Must be an ASSERT, since the loop below indexes both lists by the input's count and would read
  // past the end of a shorter answer.
  ASSERT_EQ(out.Segments.size(), in.Segments.size());
  for (size_t i = 0; i < in.Segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.Segments[i].ID, in.Segments[i].ID);
    EXPECT_EQ(out.Segments[i].StartMs, in.Segments[i].StartMs);
    EXPECT_EQ(out.Segments[i].EndMs, in.Segments[i].EndMs);
  }
}

TEST_F(ServiceTest, FixScriptKeepsCuesAndWarnsWhereItCannotTranslate) {
  model::Script in;
  in.Language = "en";
  // The third cue starts at 2400, before the second ends at 2500. Overlap is allowed as long as
  // the starts do not go back, and cleanup must return these times untouched.
  in.Segments = {{"x1", 0, 1200, "hello   there , i said"},
                 {"x2", 1200, 2500, "how are you"},
                 {"x3", 2400, 2600, "fine"}};
  struct TargetCase {
    std::string_view target;
    std::string_view wantLanguage;
    bool wantWarning;
  };
  // An empty target, or the script's own language, needs no translation and keeps "en". For nb and
  // ja the text cannot be translated, so the answer still succeeds, but its language becomes
  // "unknown" and a warning is added.
  const TargetCase cases[] = {
      {"", "en", false}, {"en", "en", false}, {"nb", "unknown", true}, {"ja", "unknown", true}};
  std::string t = token();
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = send({.Target = "/v1/llm/fix-script",
                     .Body = json::Encode(wire::ScriptRequest{in, std::string(c.target)}),
                     .Token = t});
    ASSERT_EQ(a.Status, 200) << a.Body;
    model::Script out;
    ASSERT_FALSE(wire::Decode(a.Body, out)) << a.Body;
    expectSameCues(in, out);
    EXPECT_TRUE(out.Cleaned);
    EXPECT_EQ(out.Language, c.wantLanguage);
    // Runs of spaces shrink to one, the space before the comma goes, and "i" becomes "I". The
    // three cues read as one sentence: the capital is expected on the first and the full stop on
    // the last, while "fine" stays in lower case.
    EXPECT_EQ(out.Segments[0].Text, "Hello there, I said");
    EXPECT_EQ(out.Segments[2].Text, "fine.");
    if (!c.wantWarning) {
      EXPECT_TRUE(out.Warnings.empty());
      // Looks at the raw text because decoding cannot tell a missing member from an empty list;
      // without warnings the member must be left out.
      EXPECT_EQ(a.Body.find("warnings"), std::string::npos);
      continue;
    }
    ASSERT_EQ(out.Warnings.size(), 1u);
    // One warning stands for the whole script instead of one per cue: the 3 is the count of
    // segments, which the speech test checks through EndIndex.
    EXPECT_EQ(out.Warnings[0], (model::ScriptWarning{"translation_fallback", "provider_failure",
                                                     std::string(c.target), 0, 3, 1}));
  }
}

TEST_F(ServiceTest, FixScriptRefusesWhatTheClientWouldNotSend) {
  model::Script one;
  one.Segments = {{"a", 0, 1000, "hello"}};
  model::Script blank = one;
  blank.Segments[0].Text = "   ";
  // The second cue starts at 400, before the first one's 500. Each cue is valid by itself; it is
  // the order of the starts that is refused.
  model::Script backwards;
  backwards.Segments = {{"a", 500, 1000, "one"}, {"b", 400, 1200, "two"}};
  struct RefusalCase {
    std::string_view name;
    std::string body;
    std::string_view wantCode;
    std::string_view wantMessage;
  };
  // An empty wantMessage leaves the wording open. "NB" is refused although "nb" is a known target,
  // so language codes are matched by case. The row without segments is written by hand to send
  // exactly an empty list.
  const RefusalCase cases[] = {
      {"not JSON", "{", "invalid_request", ""},
      {"script of the wrong type", R"({"script":"text"})", "invalid_request", ""},
      {"target in capitals", json::Encode(wire::ScriptRequest{one, "NB"}), "unsupported_language",
       R"(unsupported translation target "NB")"},
      {"unknown target", json::Encode(wire::ScriptRequest{one, "xx"}), "unsupported_language",
       R"(unsupported translation target "xx")"},
      {"no segments", R"({"script":{"segments":[]},"targetLanguage":""})", "invalid_script",
       "invalid segment count"},
      {"blank text", json::Encode(wire::ScriptRequest{blank, ""}), "invalid_script",
       "invalid script timing or text"},
      {"starts going back", json::Encode(wire::ScriptRequest{backwards, ""}), "invalid_script",
       "invalid script timing or text"},
  };
  std::string t = token();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(send({.Target = "/v1/llm/fix-script", .Body = c.body, .Token = t}), 400,
                  c.wantCode, c.wantMessage);
  }
}

TEST_F(ServiceTest, FixScriptTakesExactlyFourMebibytes) {
  model::Script in;
  in.Segments = {{"a", 0, 1000, "hello"}};
  std::string body = json::Encode(wire::ScriptRequest{in, ""});
  // JSON white space pads the request to the cap.
  body.insert(body.size() - 1, kMaxScriptRequestBytes - body.size(), ' ');
  ASSERT_EQ(body.size(), kMaxScriptRequestBytes);
  std::string t = token();
  EXPECT_EQ(send({.Target = "/v1/llm/fix-script", .Body = body, .Token = t}).Status, 200);
  // One more space takes the body one byte over the cap. The JSON is still valid, so size is the
  // one thing that can be refused.
  body.insert(body.size() - 1, " ");
  expectRefusal(send({.Target = "/v1/llm/fix-script", .Body = body, .Token = t}), 413, "too_large",
                "Script exceeds service size limit");
}

TEST_F(ServiceTest, TranscribeRefusesUploadsThatAreNotUsableAudio) {
  const std::string stereo = testing::Riff(testing::FmtChunk(1, 2, 16000, 16) +
                                           testing::Chunk("data", std::string(64, '\0')));
  struct UploadCase {
    std::string_view name;
    std::string body;
    std::string_view wantCode;
    std::string_view wantMessage;
  };
  // The rows go deeper step by step: JSON, the audioBase64 member, its type, its Base64, the WAV
  // container, the sample format, and last the presence of samples. Each row is sound up to the
  // check it is meant to fail, so a change in the order of the checks can change the code or
  // message seen here.
  const UploadCase cases[] = {
      {"not JSON", "audio", "invalid_request", ""},
      {"no audio member", R"({"audio":"UklGRg=="})", "invalid_request", ""},
      {"audio of the wrong type", R"({"audioBase64":42})", "invalid_request", ""},
      {"not Base64", R"({"audioBase64":"@@@@"})", "invalid_audio",
       "audioBase64 is not valid Base64"},
      {"unpadded Base64", R"({"audioBase64":"UklGRg"})", "invalid_audio",
       "audioBase64 is not valid Base64"},
      {"not a WAV file", audioBody("just some bytes"), "invalid_audio", "Audio is not a WAV file"},
      {"stereo", audioBody(stereo), "invalid_audio", "Audio must be 16 kHz mono 16-bit PCM"},
      {"no samples", audioBody(testing::PcmWav("")), "invalid_audio", "Audio has no samples"},
  };
  std::string t = token();
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(send({.Target = "/v1/stt/transcribe", .Body = c.body, .Token = t}), 400,
                  c.wantCode, c.wantMessage);
  }
}

TEST_F(ServiceTest, TranscribeRefusesAnOversizedUploadFromItsHead) {
  // Only the head is sent: the refusal must not wait for a body of 155 MiB.
  Connection c(port());
  // The declared length is one byte over the cap and no body follows. A server that waited for the
  // body before refusing would leave the Read below without its 413.
  ASSERT_TRUE(
      c.WriteRaw("POST /v1/stt/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Authorization: Bearer " +
                 token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(kMaxTranscribeBody + 1) + "\r\n\r\n"));
  Answer a = c.Read();
  expectRefusal(a, 413, "too_large", "Audio exceeds service size limit");
  // The announced body was never read, so the connection cannot be reused: whatever arrived next
  // could be taken for a new request.
  EXPECT_EQ(a.Header("Connection"), "close");
}

TEST_F(ServiceTest, TranscribeRefusesAudioOverSixtyMinutes) {
  // One sample past 60 minutes of silence, refused before any decoding.
  std::string wav = testing::PcmWav(std::string(size_t{kMaxAudioMs} * 32 + 2, '\0'));
  auto began = std::chrono::steady_clock::now();
  expectRefusal(send({.Target = "/v1/stt/transcribe", .Body = audioBody(wav), .Token = token()}),
                413, "too_long", "Audio exceeds 60-minute service limit");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
}

TEST_F(ServiceTest, SilenceIsRefusedAsNoSpeech) {
  // 64,000 bytes are two seconds of valid audio. It passes the upload checks, so the refusal is a
  // 422 about the content and not a 400 about the format.
  std::string wav = testing::PcmWav(std::string(32000 * 2, '\0'));
  expectRefusal(send({.Target = "/v1/stt/transcribe", .Body = audioBody(wav), .Token = token()}),
                422, "no_speech");
}

TEST_F(ServiceTest, AnUploadBeyondTheLimitFindsTheRecogniserBusy) {
  // Two slots instead of eight, so two pending uploads are enough to fill the server. The token is
  // fetched after this restart.
  start("", "", 2);
  std::string t = token();
  // The first two uploads hold the slots from their heads on, their bodies
  // still to come; the invitation to send one shows its head has been taken.
  Connection first(port());
  Connection other(port());
  for (Connection* c : {&first, &other}) {
    ASSERT_TRUE(
        c->WriteRaw("POST /v1/stt/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Authorization: Bearer " +
                    t + "\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
    ASSERT_EQ(c->Read().Status, 100);
    // Sends 7 of the 1000 announced bytes, so the request stays unfinished and goes on holding its
    // slot.
    ASSERT_TRUE(c->WriteRaw("{\"audio"));
  }

  // With a free slot this body would be refused with 400, so the 503 shows that the slot is
  // checked before the body is looked at.
  Answer second = send({.Target = "/v1/stt/transcribe", .Body = "{}", .Token = t});
  expectRefusal(second, 503, "busy");
  EXPECT_EQ(second.Header("Retry-After"), "7");

  // Once the first gives up, the recogniser is free again.
  first.Close();
  Answer third;
  // The server notices the hang-up on its own threads, a little after Close() returns, so the test
  // asks again for up to 200 rounds with 10 ms between them. The other upload still holds its
  // slot; one freed slot is enough.
  for (int i = 0; i < 200; ++i) {
    third = send({.Target = "/v1/stt/transcribe", .Body = "{}", .Token = t});
    if (third.Status != 503) break;
    std::this_thread::sleep_for(10ms);
  }
  // The 400 is the success here: the request got past the busy check and failed on its empty
  // object.
  expectRefusal(third, 400, "invalid_request");
}

std::vector<std::string> words(std::string_view text) {
  std::string lower;
  for (char ch : text) {
    lower += std::isalpha(static_cast<unsigned char>(ch))
                 ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch)))
                 : ' ';
  }
  std::istringstream in(lower);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST_F(ServiceTest, ATranscriptionAskedWithItsProgressStreamsItThenTheSameAnswer) {
  TempDir dir;
  // Longer than one utterance, so the recogniser reports along the way.
  std::string text = "please call stella and ask her to bring these things with her";
  Result<std::string> wav = testing::Speak(text + " " + text + " " + text, dir.path());
  ASSERT_TRUE(wav) << wav.error().Message();
  std::string t = token();
  // The plain request comes first and must succeed, so a failure further down points at the
  // streaming and not at the audio.
  Answer plain = send({.Target = "/v1/stt/transcribe", .Body = audioBody(*wav), .Token = t});
  ASSERT_EQ(plain.Status, 200) << plain.Body;

  Answer streamed = send({.Target = "/v1/stt/transcribe",
                          .Body = audioBody(*wav),
                          .Token = t,
                          .Headers = {{"Accept", "application/x-ndjson, application/json"}}});
  // The status line goes out before the result is known, so a stream starts with 200 whatever
  // comes later. The real outcome is in the status member of the last line.
  ASSERT_EQ(streamed.Status, 200);
  EXPECT_EQ(streamed.Header("Content-Type"), "application/x-ndjson");
  std::vector<double> shares;
  std::string last;
  std::istringstream lines(streamed.Body);
  for (std::string line; std::getline(lines, line);) {
    Result<boost::json::value> v = json::Parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    // Sorts the lines into two kinds: those with a progress member are collected, any other is
    // kept as the answer. The ASSERT inside makes progress after the answer a failure.
    if (const auto* p = v->get_object().if_contains("progress")) {
      ASSERT_TRUE(last.empty()) << "progress after the answer";
      shares.push_back(p->to_number<double>());
    } else {
      last = line;
    }
  }
  // Needs the opening 0 and at least one further report. Being an ASSERT, it also keeps front()
  // below from reading an empty vector. The sort check allows equal neighbours, so a repeated
  // share is fine, but one that falls is not.
  ASSERT_GE(shares.size(), 2u) << streamed.Body;
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
  EXPECT_EQ(shares.front(), 0);
  // The answer a plain request gets (the decoder adapts from one audio to
  // the next, so its words may differ a little).
  Result<boost::json::value> end = json::Parse(last);
  ASSERT_TRUE(end) << last;
  EXPECT_EQ(end->at("status").as_int64(), 200);
  model::Script got;
  // The answer is nested JSON and not a string, so it is serialised again to pass through the same
  // decoder as a plain body.
  ASSERT_FALSE(wire::Decode(boost::json::serialize(end->at("answer")), got)) << last;
  EXPECT_FALSE(wire::ValidateScript(got));
  EXPECT_EQ(got.Language, "en");
  EXPECT_FALSE(got.Segments.empty());

  // A refusal found while decoding is the stream's last line, with its status.
  Answer silent = send({.Target = "/v1/stt/transcribe",
                        .Body = audioBody(testing::PcmWav(std::string(32000, '\0'))),
                        .Token = t,
                        .Headers = {{"Accept", "application/x-ndjson"}}});
  ASSERT_EQ(silent.Status, 200);
  EXPECT_NE(silent.Body.find(R"({"status":422,"answer":{"error":{"code":"no_speech")"),
            std::string::npos)
      << silent.Body;
}

TEST_F(ServiceTest, TranscribesSpeechIntoTimedCuesThatCleanupKeeps) {
  // Every log line the server writes, to prove no secret reaches one.
  testsupport::LogCapture logs;
  constexpr std::string_view kSpoken =
      "please call stella and ask her to bring these things with her from the store";
  TempDir dir;
  Result<std::string> wav = testing::Speak(kSpoken, dir.path());
  ASSERT_TRUE(wav) << wav.error().Message();
  // Strips the 44-byte header of a plain PCM WAV file and divides by 32 bytes per millisecond: a
  // file of 96,044 bytes gives 3000 ms.
  const int64_t audioMs = (static_cast<int64_t>(wav->size()) - 44) / 32;

  std::string t = token();
  Answer a = send({.Target = "/v1/stt/transcribe", .Body = audioBody(*wav), .Token = t});
  ASSERT_EQ(a.Status, 200) << a.Body;
  model::Script script;
  ASSERT_FALSE(wire::Decode(a.Body, script));
  Error err = wire::ValidateScript(script);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(script.Language, "en");
  EXPECT_FALSE(script.Cleaned);
  EXPECT_TRUE(script.Warnings.empty());

  // A multiset because the sentence has "her" twice: both count only if the recogniser heard it
  // twice.
  std::multiset<std::string> heard;
  std::set<std::string> ids;
  for (size_t i = 0; i < script.Segments.size(); ++i) {
    const model::SubtitleSegment& s = script.Segments[i];
    SCOPED_TRACE(s.Text);
    EXPECT_TRUE(ids.insert(s.ID).second);
    EXPECT_GE(s.StartMs, 0);
    EXPECT_LT(s.StartMs, s.EndMs);
    // The division above rounds down, so a cue that ends with the last sample may lie up to one
    // millisecond past audioMs.
    EXPECT_LE(s.EndMs, audioMs + 1);
    EXPECT_LE(s.EndMs - s.StartMs, kCueMaxMs);
    if (i > 0) {
      // Stricter than what ValidateScript accepts: cues made by the recogniser may touch but not
      // overlap, while a client's script may overlap.
      EXPECT_GE(s.StartMs, script.Segments[i - 1].EndMs);
    }
    for (const std::string& w : words(s.Text)) heard.insert(w);
  }
  std::vector<std::string> spoken = words(kSpoken);
  size_t found = 0;
  for (const std::string& w : spoken) {
    if (auto it = heard.find(w); it != heard.end()) {
      // Erases by iterator to use up a single copy; erasing by value would remove both copies of a
      // repeated word and count the second as missed.
      heard.erase(it);
      ++found;
    }
  }
  // Asks for 70 percent of the words in whole numbers. The sentence has 15, so found * 10 must
  // reach 105, which takes 11 words. Their order is not compared, which leaves room for small
  // recognition errors.
  EXPECT_GE(found * 10, spoken.size() * 7)
      << "found " << found << " of " << spoken.size() << ": " << a.Body;

  // Cleanup into a language it cannot produce keeps every cue and warns.
  Answer fixed = send({.Target = "/v1/llm/fix-script",
                       .Body = json::Encode(wire::ScriptRequest{script, "de"}),
                       .Token = t});
  ASSERT_EQ(fixed.Status, 200) << fixed.Body;
  model::Script cleaned;
  ASSERT_FALSE(wire::Decode(fixed.Body, cleaned));
  expectSameCues(script, cleaned);
  ASSERT_EQ(cleaned.Warnings.size(), 1u);
  // The warning must cover the script to its end, however many cues the recogniser made.
  EXPECT_EQ(cleaned.Warnings[0].EndIndex, static_cast<int64_t>(script.Segments.size()));
  // Compared as bare words because cleanup may change capitals, spacing and punctuation but must
  // not change what was said.
  EXPECT_EQ(words(cleaned.Segments[0].Text), words(script.Segments[0].Text));

  // Neither the password nor the token reached a log line; the requests did.
  std::string text = logs.Take();
  // Proves that the capture saw the server's lines; without this, the two searches below would
  // also pass on an empty log.
  EXPECT_NE(text.find("path=/v1/stt/transcribe status=200"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find(t), std::string::npos);
}

TEST_F(ServiceTest, OneConnectionCarriesSeveralRequests) {
  Connection c(port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Answer a = c.Send({.Target = "/v1/auth/login",
                       .Body = json::Encode(wire::Login{"dev", std::string(kPassword)})});
    EXPECT_EQ(a.Status, 200);
    // A refused sign-in must leave the connection usable, so the loop carries six requests over
    // it, good and bad in turn.
    Answer refused = c.Send({.Target = "/v1/auth/login", .Body = "{}"});
    EXPECT_EQ(refused.Status, 401);
  }
}

TEST_F(ServiceTest, AmbiguousHeadsAndUncertainBodiesAreRefusedAndClosed) {
  const std::string login = json::Encode(wire::Login{"dev", std::string(kPassword)});
  // Closes the head with the blank line itself, so the headers passed in must each end in CRLF, as
  // length does.
  auto post = [](std::string_view headers, std::string_view body) {
    return "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n" +
           std::string(body);
  };
  const std::string length = "Content-Length: " + std::to_string(login.size()) + "\r\n";
  // What runs as a second sign-in (an extra 200) if the body's end is taken
  // from the wrong header.
  const std::string smuggled = post(length, login);
  const std::string smuggledLength = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  std::ostringstream chunked;
  // Chunked form: the size in hexadecimal, the data, then a chunk of size 0 and a blank line that
  // end the body.
  chunked << std::hex << login.size() << "\r\n" << login << "\r\n0\r\n\r\n";
  struct FramingCase {
    std::string name;
    std::string bytes;  // sent before a plain sign-in on the same connection
    int status;
    // When set, the server must have found the exact end of the first body, and the plain sign-in
    // after it adds a second 200. Otherwise the connection must close with nothing more answered.
    bool keeps;  // whether that sign-in is answered
  };
  // The rows that keep the connection have a body whose end is certain, even the deeply nested
  // one, whose 2000 bytes match its length. The others are refused and closed. In "Content-Length,
  // then chunked" the 5 announced bytes equal the empty chunked body, so both headers agree on the
  // end, and the pair is refused all the same.
  const FramingCase cases[] = {
      {"plain sign-in", post(length, login), 200, true},
      {"chunked sign-in", post("Transfer-Encoding: chunked\r\n", chunked.str()), 200, true},
      {"nested too deep",
       post("Content-Length: 2000\r\n", std::string(1000, '[') + std::string(1000, ']')), 400,
       true},
      {"two Host fields",
       "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n" + length +
           "\r\n" + login,
       400, false},
      {"no Host", "POST /v1/auth/login HTTP/1.1\r\n" + length + "\r\n" + login, 400, false},
      {"a Host that is no host",
       "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1:8787/../..\r\n" + length + "\r\n" + login,
       400, false},
      {"absolute form",
       "POST http://evil.example/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length + "\r\n" +
           login,
       404, false},
      {"chunked not the final coding", post("Transfer-Encoding: chunked, identity\r\n", smuggled),
       400, false},
      {"an unknown coding", post("Transfer-Encoding: gzip\r\n", smuggled), 400, false},
      {"an unknown coding, then Content-Length",
       post("Transfer-Encoding: gzip\r\n" + smuggledLength, smuggled), 400, false},
      {"Content-Length, then chunked",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + smuggled), 400,
       false},
      {"chunked, then Content-Length",
       post("Transfer-Encoding: chunked\r\n" + smuggledLength, "0\r\n\r\n" + smuggled), 400, false},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n" + smuggled),
       400, false},
      {"chunked in HTTP/1.0",
       "POST /v1/auth/login HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       400, false},
      {"not HTTP", "HELLO\r\n\r\n", 400, false},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    ASSERT_TRUE(conn.WriteRaw(c.bytes + smuggled));
    std::vector<int> want = {c.status};
    if (c.keeps) want.push_back(200);
    // Compares the whole list, so an extra answer fails as surely as a wrong one: a second 200
    // after a refusal would mean that body bytes were run as a request.
    EXPECT_EQ(conn.StatusesUntilClosed(), want);
  }
}

TEST_F(ServiceTest, AnExpectedBodyIsInvitedOnlyWhenItWillBeTaken) {
  const std::string body = json::Encode(wire::Login{"dev", std::string(kPassword)});
  // Builds only the head and declares the length of body, so the caller decides whether the body
  // ever follows. An empty token leaves the Authorization field out.
  auto head = [&](std::string_view target, std::string_view token) {
    std::string h = "POST " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n";
    if (!token.empty()) h += "Authorization: Bearer " + std::string(token) + "\r\n";
    return h + "\r\n";
  };
  {
    Connection c(port());
    ASSERT_TRUE(c.WriteRaw(head("/v1/auth/login", "")));
    EXPECT_EQ(c.Read().Status, 100);
    ASSERT_TRUE(c.WriteRaw(body));
    EXPECT_EQ(c.Read().Status, 200);
  }
  {
    // A refused head gets its final answer at once, and no invitation.
    Connection c(port());
    ASSERT_TRUE(c.WriteRaw(head("/v1/llm/fix-script", "not-a-token")));
    // This is the first thing read from the connection, so a 100 sent ahead of the refusal would
    // fail the status check.
    expectRefusal(c.Read(), 401, "unauthorized");
  }
}

TEST_F(ServiceTest, UpdateFilesComeFromTheirFolderOnly) {
  TempDir updates;
  const std::string manifest = R"({"stable":{"version":"1.4.0"}})";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the server can be asked for it.
  std::ofstream(updates.path() + "/manifest.json") << manifest;
  std::ofstream(updates.path() + "/.secret") << "hidden";
  std::filesystem::create_directory(updates.path() + "/sub");
  std::ofstream(updates.path() + "/sub/file.bin") << "nested";

  // Without a folder there is nothing to serve.
  expectRefusal(send({.Method = "GET", .Target = "/update/manifest.json"}), 404, "not_found");

  start(updates.path());
  Answer a = send({.Method = "GET", .Target = "/update/manifest.json"});
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, manifest);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");

  Answer head = send({.Method = "HEAD", .Target = "/update/manifest.json"});
  EXPECT_EQ(head.Status, 200);

  // Apart from missing.json, the refusals are not for want of a file: .secret and sub/file.bin
  // exist, and the path with ".." leads back to the manifest. Hidden names, subfolders, the bare
  // folder and dots written as %2e get the same 404 as a missing file, so an answer does not tell
  // them apart.
  const std::string_view refused[] = {
      "/update/missing.json",          "/update/.secret", "/update/../update/manifest.json",
      "/update/sub/file.bin",          "/update/sub",     "/update/",
      "/update/%2e%2e%2fmanifest.json"};
  for (std::string_view target : refused) {
    SCOPED_TRACE(target);
    expectRefusal(send({.Method = "GET", .Target = std::string(target)}), 404, "not_found");
  }
}

// The release host's folder: archives one version folder deep, update
// files at the top of update/, redirects from ".redirect" files, nothing
// else.
TEST_F(ServiceTest, ReleasesFolderServesArchivesUpdatesAndRedirects) {
  TempDir releases;
  const std::string root = releases.path();
  std::filesystem::create_directories(root + "/ffmpeg/9.0.2");
  std::filesystem::create_directories(root + "/update");
  // The next files set up the redirect rules: the first line is the target and later lines are
  // ignored, a CR at the line's end is dropped, and a CR inside the line makes the file unusable.
  // Such a CR would otherwise reach the Location header and could start a header of its own.
  std::ofstream(root + "/ffmpeg/9.0.2/ffmpeg-linux-x64.zip") << "zip bytes";
  std::ofstream(root + "/ffmpeg/9.0.2/moved.zip.redirect")
      << "https://mirror.test/a.zip\nignored\n";
  std::ofstream(root + "/ffmpeg/9.0.2/.hidden") << "hidden";
  std::ofstream(root + "/ffmpeg/top.zip") << "too shallow";
  std::ofstream(root + "/ffmpeg/9.0.2/crlf.zip.redirect") << "https://mirror.test/b.zip\r\n";
  std::ofstream(root + "/ffmpeg/9.0.2/split.zip.redirect") << "https://a.test/\rSet-Cookie: x\n";
  std::ofstream(root + "/update/manifest.json") << "{}";
  std::ofstream(root + "/secret.txt") << "outside";
  // Links: within the folder they are followed, out of it never.
  TempDir elsewhere;
  std::ofstream(elsewhere.path() + "/passwd") << "root:x:0:0";
  std::ofstream(elsewhere.path() + "/far.redirect") << "https://far.test/\n";
  namespace fs = std::filesystem;
  fs::create_directory_symlink(elsewhere.path(), root + "/ffmpeg/l_etc");
  fs::create_directory_symlink("9.0.2", root + "/ffmpeg/latest");
  fs::create_symlink("ffmpeg-linux-x64.zip", root + "/ffmpeg/9.0.2/alias.zip");
  // Climbs from 9.0.2 through ffmpeg and the root to the folder above it, then into the other
  // temporary folder. It leads to the file only while both temporary folders have the same parent.
  fs::create_symlink("../../../" + fs::path(elsewhere.path()).filename().string() + "/passwd",
                     root + "/ffmpeg/9.0.2/up.zip");
  fs::create_symlink(elsewhere.path() + "/passwd", root + "/update/passwd.json");
  // Here the redirect file itself is a link that leaves the folder, so its target must not be used
  // even though its content is well formed.
  fs::create_symlink(elsewhere.path() + "/far.redirect", root + "/update/far.json.redirect");
  start("", root);

  struct Case {
    std::string_view target;
    int status;
    // Holds the expected body for a 200 and the expected Location for a 302; the 404 rows leave it
    // empty and are judged by expectRefusal(). The type is compared for 200 answers only.
    std::string_view body;  // or the Location of a redirect
    std::string_view type = "application/octet-stream";
  };
  // A query string does not take part in finding the file. A ".redirect" file works under the name
  // without that ending and is not served under its own. The paths with ".." would resolve to the
  // existing secret.txt, so their 404 comes from the path rules and not from a missing file.
  const Case cases[] = {
      {"/ffmpeg/9.0.2/ffmpeg-linux-x64.zip", 200, "zip bytes"},
      {"/ffmpeg/9.0.2/ffmpeg-linux-x64.zip?x=1", 200, "zip bytes"},
      {"/update/manifest.json", 200, "{}", "application/json"},
      {"/ffmpeg/9.0.2/moved.zip", 302, "https://mirror.test/a.zip"},
      {"/ffmpeg/9.0.2/crlf.zip", 302, "https://mirror.test/b.zip"},
      {"/ffmpeg/9.0.2/split.zip", 404, ""},
      {"/ffmpeg/9.0.2/moved.zip.redirect", 404, ""},
      {"/ffmpeg/latest/ffmpeg-linux-x64.zip", 200, "zip bytes"},
      {"/ffmpeg/9.0.2/alias.zip", 200, "zip bytes"},
      {"/ffmpeg/l_etc/passwd", 404, ""},
      {"/ffmpeg/9.0.2/up.zip", 404, ""},
      {"/update/passwd.json", 404, ""},
      {"/update/far.json", 404, ""},
      {"/ffmpeg/9.0.2/.hidden", 404, ""},
      {"/ffmpeg/top.zip", 404, ""},
      {"/ffmpeg/9.0.2", 404, ""},
      {"/ffmpeg/../secret.txt", 404, ""},
      {"/ffmpeg/9.0.2/../../secret.txt", 404, ""},
      {"/ffmpeg/%2e%2e/secret.txt", 404, ""},
      {"/update/../secret.txt", 404, ""},
      {"/update/missing.json", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = send({.Method = "GET", .Target = std::string(c.target)});
    if (c.status == 404) {
      expectRefusal(a, 404, "not_found");
      continue;
    }
    EXPECT_EQ(a.Status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(a.Header("Location"), c.body);
    } else {
      EXPECT_EQ(a.Body, c.body);
      EXPECT_EQ(a.Header("Content-Type"), c.type);
    }
  }
  Answer post = send({.Method = "POST", .Target = "/ffmpeg/9.0.2/ffmpeg-linux-x64.zip"});
  expectRefusal(post, 405, "method_not_allowed");
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
}

TEST_F(ServiceTest, AClientThatHangsUpFreesTheRecogniser) {
  // As in the stop test: a first utterance of 5.5 s, then more sound.
  std::string pcm = samplesOfTone(20 * 16000);
  // At 32,000 bytes per second this silences 5.2 s to 5.8 s, bytes 166,400 to 185,600. Both
  // offsets are even, so no sample is cut in half.
  std::fill(pcm.begin() + 2 * 16000 * 5.2, pcm.begin() + 2 * 16000 * 5.8, '\0');
  std::string t = token();
  {
    Connection upload(port());
    ASSERT_TRUE(
        upload.WriteRaw("POST /v1/stt/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Authorization: Bearer " +
                        t + "\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(audioBody(testing::PcmWav(pcm)).size()) + "\r\n\r\n"));
    ASSERT_EQ(upload.Read().Status, 100);
    ASSERT_TRUE(upload.WriteRaw(audioBody(testing::PcmWav(pcm))));
    // Gives the server time to take the body and begin decoding. The closing brace below then
    // destroys the Connection, which is the hang-up.
    std::this_thread::sleep_for(300ms);
    // The job that sent it is cancelled: the connection closes unanswered.
  }
  auto began = std::chrono::steady_clock::now();
  Answer next;
  do {
    next = send({.Target = "/v1/stt/transcribe", .Body = "{}", .Token = t});
    if (next.Status != 503) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() - began < 30s);
  expectRefusal(next, 400, "invalid_request");
  // Far less than decoding the rest of the audio would take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
}

TEST(Server, ListensOnLoopbackOnly) {
  struct HostCase {
    std::string_view host;
    bool ok;
  };
  constexpr HostCase cases[] = {
      {"127.0.0.1", true}, {"localhost", true},  {"127.0.0.2", true},
      {"0.0.0.0", false},  {"192.0.2.1", false}, {"example.org", false},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.host);
    ServerOptions options;
    options.Host = std::string(c.host);
    options.Speech = &testing::SharedRecognizer();
    Result<std::unique_ptr<Server>> server = Server::Start(std::move(options));
    EXPECT_EQ(server.has_value(), c.ok) << (server ? "" : server.error().Message());
    if (server) {
      // The options leave Port at 0, so Port() must report the port the system chose and not the 0
      // that was asked for.
      EXPECT_NE((*server)->Port(), 0);
    }
  }
  // The default host is valid, so the missing recogniser is the one reason left for Start to fail.
  ServerOptions none;
  Result<std::unique_ptr<Server>> server = Server::Start(std::move(none));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(), "service: no speech recogniser");
}

TEST_F(ServiceTest, StopEndsATranscriptionInProgress) {
  // Twenty seconds of sound keep the decoder busy for far longer than the
  // stop may take; the pause at 5.5 s ends its first utterance early, so
  // the stop waits for a short one.
  std::string pcm = samplesOfTone(20 * 16000);
  std::fill(pcm.begin() + 2 * 16000 * 5.2, pcm.begin() + 2 * 16000 * 5.8, '\0');
  std::string body = audioBody(testing::PcmWav(pcm));
  Connection upload(port());
  ASSERT_TRUE(upload.WriteRaw(
      "POST /v1/stt/transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      token() + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n"));
  ASSERT_EQ(upload.Read().Status, 100);
  ASSERT_TRUE(upload.WriteRaw(body));
  // The body is sent, but decoding starts on the server's side; without this pause Stop could run
  // before there is a transcription to end.
  std::this_thread::sleep_for(300ms);

  auto began = std::chrono::steady_clock::now();
  // Blocks until the server's threads are done, so the time measured includes the end of the
  // utterance being decoded.
  server_->Stop();
  // Far less than decoding the rest of the audio would take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  server_.reset();
  // The upload gets no transcript: a refusal, or a connection that ends unanswered.
  Answer a = upload.Read();
  // Status 0 stands for a connection that ended without an answer. Both outcomes are accepted
  // because the stop may drop the connection before the refusal is written.
  if (a.Status != 0) expectRefusal(a, 503, "shutting_down", "The service is shutting down");
}

}  // namespace
}  // namespace zelmar::service
