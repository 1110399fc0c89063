// The application's own service client against the real server: sign-in,
// transcription of spoken audio, cleanup with an untranslatable target,
// the silent renewal after an expired token, and sign-out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "apiclient/client.h"
#include "apiclient/sessions.h"
#include "service/server.h"
#include "service/testing/test_support.h"
#include "testsupport/test_folder.h"
#include "wire/wire.h"

namespace zelmar::service {
namespace {

using namespace std::chrono_literals;

// Walks one client through a whole session against a server started in this process, the two
// talking over HTTP on a local port. Both read one clock that the test moves by hand, so a token
// can expire without any waiting. The credential store keeps a single login in memory: Load gives
// an empty login until one is saved, and again after a clear. The steps depend on their order, as
// the script transcribed under the first token is cleaned after its expiry, and sign-out comes
// last.
class MemoryCredentials : public apiclient::Credentials {
 public:
  Result<wire::Login> Load(const Context&) override { return login_; }
  Error Save(const Context&, const wire::Login& login) override {
    login_ = login;
    return {};
  }
  Error Clear(const Context&) override {
    login_ = {};
    return {};
  }

 private:
  wire::Login login_;
};

using TempDir = testsupport::TestFolder;

constexpr int64_t kStartSec = 1'900'000'000;

TEST(ClientContract, TheApplicationsClientRunsTheWholeExchange) {
  // Atomic because the server may read the clock from its own threads while the test moves it.
  std::atomic<int64_t> now{kStartSec};
  auto clock = [&] { return Time::FromUnix(now.load(), 0); };
  ServerOptions options;
  ASSERT_FALSE(options.Users.Set("dev", "pass word", 1000));
  options.Speech = &testing::SharedRecognizer();
  options.Now = clock;
  // With the clock standing still, one hour makes the first token expire at exactly kStartSec +
  // 3600.
  options.TokenLifetime = 1h;
  Result<std::unique_ptr<Server>> server = Server::Start(std::move(options));
  ASSERT_TRUE(server) << server.error().Message();

  auto credentials = std::make_shared<MemoryCredentials>();
  Result<std::unique_ptr<apiclient::Client>> client = apiclient::Client::New(
      "http://127.0.0.1:" + std::to_string((*server)->Port()), std::nullopt,
      /*insecureLocal=*/true, credentials, apiclient::ClientOptions{.Now = clock});
  ASSERT_TRUE(client) << client.error().Message();
  apiclient::Sessions& sessions = (*client)->sessions();

  Result<wire::SessionInfo> wrong = sessions.Login(Context::Background(), "dev", "pass");
  ASSERT_FALSE(wrong);
  const wire::APIError* refusal = As<wire::APIError>(wrong.error());
  ASSERT_NE(refusal, nullptr) << wrong.error().Message();
  EXPECT_EQ(refusal->Status, 401);
  EXPECT_EQ(wrong.error().Message(), "Invalid username or password");

  Result<wire::SessionInfo> info = sessions.Login(Context::Background(), " dev ", "pass word");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Username, "dev");
  EXPECT_EQ(info->ExpiresAt, Time::FromUnix(kStartSec + 3600, 0));

  TempDir dir;
  Result<std::string> wav =
      testing::Speak("she sells sea shells by the sea shore every summer", dir.path());
  ASSERT_TRUE(wav) << wav.error().Message();
  std::string path = dir.path() + "/speech.wav";
  Result<model::Script> script = (*client)->Transcribe(Context::Background(), path);
  ASSERT_TRUE(script) << script.error().Message();
  ASSERT_FALSE(script->Segments.empty());
  EXPECT_EQ(script->Language, "en");

  // The token has expired meanwhile: the client signs in again by itself.
  now = kStartSec + 2 * 3600;
  // French is asked of an English script and the server has no translator, so success here means
  // cleaned texts plus one warning.
  Result<model::Script> fixed = (*client)->FixScript(Context::Background(), *script, "fr");
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_TRUE(fixed->Cleaned);
  ASSERT_EQ(fixed->Warnings.size(), 1u);
  EXPECT_EQ(fixed->Warnings[0].TargetLanguage, "fr");
  // The first token ended at +3600 and the clock stands at +7200, so only a newly issued token
  // passes; with the one-hour lifetime it ends at +10800.
  EXPECT_GT(sessions.GetSession().ExpiresAt, Time::FromUnix(kStartSec + 2 * 3600, 0));

  // The client's own checks refuse a target outside the list before sending.
  Result<model::Script> unknown = (*client)->FixScript(Context::Background(), *script, "NB");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(unsupported translation target "NB")");

  EXPECT_FALSE(sessions.Logout(Context::Background()));
  EXPECT_TRUE(sessions.GetSession().Username.empty());
  // An empty target is a valid request for plain cleanup, so it is the sign-out that makes this
  // call fail.
  Result<model::Script> after = (*client)->FixScript(Context::Background(), *script, "");
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace zelmar::service
