/*
 * Checks how ClientAdapter::Transcribe waits for a busy service, using a fake HTTP service that
 * refuses a set number of times and then returns a script. Each case gets its own service,
 * signed-in client and adapter, so no count carries over. The recorded waits and the final result
 * together show whether the adapter retried, and when it gave up.
 */
#include "app/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "apiclient/testing/test_support.h"
#include "testsupport/test_folder.h"

namespace zelmar::app {
namespace {

using namespace std::chrono_literals;

// Lowest byte first whatever the host's byte order, as WAV headers need: 3200 is 0x0C80 and
// becomes 80 0C 00 00.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A tenth of a second of 16 kHz mono PCM16.
std::string wav() {
  // 16000 samples a second x 2 bytes x 0.1 s.
  const uint32_t data = 3200;
  // The explicit length 4 keeps the zero bytes, at which a plain literal would end.
  std::string fmt = std::string("fmt ") + le32(16) + std::string("\x01\x00\x01\x00", 4) +
                    le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4);
  // The RIFF size counts everything after itself: 4 for "WAVE", 24 for fmt, 8 for the data header
  // and 3200 of samples, 3236 in all.
  return "RIFF" + le32(4 + static_cast<uint32_t>(fmt.size()) + 8 + data) + "WAVE" + fmt + "data" +
         le32(data) + std::string(data, '\0');
}

TEST(ClientAdapter, ABusyServiceIsWaitedForOnlyWhenAndAsLongAsTheCallerAsks) {
  model::Script heard;
  heard.Segments = {{"s1", 0, 80, "hello"}};
  heard.Language = "en";
  struct Case {
    std::string name;
    std::chrono::seconds limit;
    int busyAnswers;
    bool wantScript;
    std::vector<int64_t> wantWaits;
  };
  // Every refusal asks for one second. A limit of 0 refuses the first wait (0 + 1 > 0), 10 allows
  // both, and 1 is used up by the first, so the second 503 comes back.
  const Case cases[] = {
      {"the interface tells the refusal at once", 0s, 1, false, {}},
      {"a batch waits as often as it is asked", 10s, 2, true, {1, 1}},
      {"but no longer than its limit", 1s, 2, false, {1}},
  };
  testsupport::TestFolder dir;
  std::string path = dir.write("audio.wav", wav());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apiclient::test::FakeService service;
    std::atomic<int> calls{0};
    service.SetRoute("/v1/stt/transcribe", [&](const testsupport::ReceivedRequest&) {
      // Counting starts at 1: with busyAnswers 2, calls 1 and 2 are refused and call 3 gets the
      // script.
      if (++calls <= c.busyAnswers) {
        testsupport::ScriptedResponse r = testsupport::JsonAnswer(
            503, R"({"error":{"code":"busy","message":"The speech recogniser is busy"}})");
        r.Headers.emplace_back("Retry-After", "1");
        return r;
      }
      return testsupport::JsonAnswer(200, json::Encode(heard));
    });
    std::unique_ptr<apiclient::Client> client = apiclient::test::NewClient(service);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sessions().Login(Context::Background(), apiclient::test::kUser,
                                         apiclient::test::kPassword));
    std::vector<int64_t> waits;
    ClientAdapter adapter(client.get(),
                          {.Limit = c.limit, .OnWait = [&](int64_t s) { waits.push_back(s); }});
    Result<model::Script> got = adapter.Transcribe(Context::Background(), path, {});
    EXPECT_EQ(waits, c.wantWaits);
    if (c.wantScript) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Segments.size(), 1u);
    } else {
      ASSERT_FALSE(got);
      // The caller must receive the service's own refusal, not an error made up by the waiting.
      const auto* refusal = As<wire::APIError>(got.error());
      ASSERT_NE(refusal, nullptr) << got.error().Message();
      EXPECT_EQ(refusal->Status, 503);
    }
  }
}

}  // namespace
}  // namespace zelmar::app
