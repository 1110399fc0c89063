/*
 * Checks the client's speech calls end to end: a WAV file goes out as one streamed JSON body of
 * base64, and a script comes back either as a single answer or as lines of progress closed by the
 * answer. Helpers build WAV bytes whose header and length are exact, so a test can place a file on
 * either side of a limit. Fixture tests sign in first, script a route on the fake service, make
 * the call, then compare the requests the service recorded with the bytes on disk. FixScript gets
 * the same treatment, with the route editing the script it was sent. The cancel test runs its own
 * server, because it has to stall in the middle of a body.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/internal/upload.h"
#include "apiclient/testing/test_support.h"
#include "base/base64.h"

namespace zelmar::apiclient::test {
namespace {

// WAV numbers are little-endian. Shifting the lowest byte out first gives that order on any host:
// 16000 is 0x3E80 and becomes 80 3E 00 00.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A 16 kHz mono PCM16 WAV file: header, then `dataBytes` of samples.
std::string wavHeader(uint32_t dataBytes, std::string_view extraChunk = "") {
  // The explicit length 4 matters: these literals hold zero bytes, and a plain C string would end
  // at the first one. The fields are PCM (1), one channel (1), 16000 samples a second, 32000 bytes
  // a second, 2 bytes per sample frame and 16 bits per sample.
  const std::string fmt = std::string("fmt ") + le32(16) + std::string("\x01\x00\x01\x00", 4) +
                          le32(16000) + le32(32000) + std::string("\x02\x00\x10\x00", 4);
  // The RIFF size counts all that follows it: 4 for "WAVE", the extra chunk, 24 for fmt, 8 for the
  // data chunk's own header, then the samples. For 6400 data bytes and no extra chunk that is
  // 6436, and the header itself is 44 bytes long.
  return "RIFF" + le32(static_cast<uint32_t>(4 + extraChunk.size() + fmt.size() + 8 + dataBytes)) +
         "WAVE" + std::string(extraChunk) + fmt + "data" + le32(dataBytes);
}

std::string wavFile(uint32_t dataBytes, std::string_view extraChunk = "") {
  std::string s = wavHeader(dataBytes, extraChunk);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so lost,
  // repeated or shifted bytes show up in the body comparison.
  for (uint32_t i = 0; i < dataBytes; ++i) s += static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

// A scratch directory owned by one test and deleted with its contents when the object goes.
// Process id and test name are in the path, so test processes running side by side do not share
// files.
class Folder {
 public:
  Folder() {
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("zelmar-apiclient-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string write(std::string_view name, std::string_view content) const {
    std::string p = path_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content has been
    // handed to the system before the path is returned. Writing a name again replaces the old
    // content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

model::Script heard() {
  model::Script s;
  s.Segments = {{"s1", 0, 800, "hello there"}};
  s.Language = "en";
  return s;
}

// The exact bytes of an upload, encoded in one go as a reference for the streamed form. Base64
// characters need no JSON escaping, so plain concatenation is enough.
std::string expectedBody(std::string_view file) {
  return R"({"audioBase64":")" + Base64Encode(file) + R"("})";
}

// Reads each file through buffers of several sizes and expects the same body each time. A count of
// 0 is the end mark, so a Read that returned 0 early would cut the body and fail the comparison.
TEST(UploadStream, EncodesWholeFilesWhateverThePieceSize) {
  Folder dir;
  // The lengths cover an empty file, each remainder modulo 3, and the surroundings of 49152, which
  // is a multiple of 3 and encodes to exactly 65536 characters. One byte less ends in one padding
  // sign, one byte more in two.
  for (size_t fileBytes : {0, 1, 2, 3, 4, 5, 49151, 49152, 49153, 200000}) {
    std::string content;
    for (size_t i = 0; i < fileBytes; ++i) content += static_cast<char>(i * 31);
    std::string path = dir.write("f.bin", content);
    for (size_t piece : {1, 7, 4096, 65536}) {
      SCOPED_TRACE(std::to_string(fileBytes) + " bytes in pieces of " + std::to_string(piece));
      auto stream = internal::UploadStream::Open(path, kMaxWavBytes);
      ASSERT_TRUE(stream);
      std::string body;
      std::vector<char> buf(piece);
      for (;;) {
        Result<size_t> n = (*stream)->Read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        body.append(buf.data(), *n);
      }
      EXPECT_EQ(body, expectedBody(content));
    }
  }
}

// The file holds ten bytes and the limit is four, as when a file grows after its size was checked.
// The body must still be complete JSON around "abcd". One Read has to return all 26 bytes, since
// the test does not loop.
TEST(UploadStream, StopsAtTheLimit) {
  Folder dir;
  std::string path = dir.write("grown.bin", "abcdefghij");
  auto stream = internal::UploadStream::Open(path, 4);
  ASSERT_TRUE(stream);
  std::string body(100, '\0');
  Result<size_t> n = (*stream)->Read(body);
  ASSERT_TRUE(n);
  body.resize(*n);
  EXPECT_EQ(body, expectedBody("abcd"));
}

class TranscribeTest : public ::testing::Test {
 protected:
  // Signs in, so each test starts with a token already issued and LastToken() is not empty.
  void SetUp() override {
    client_ = NewClient(service_);
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->sessions().Login(Context::Background(), kUser, kPassword));
  }
  // Recorded requests include the sign-ins, so only those to the transcribe route are kept, in
  // recorded order. They add up over a test's loop, which is why the tests look at back() for the
  // latest.
  std::vector<ReceivedRequest> uploads() const {
    std::vector<ReceivedRequest> out;
    for (auto& r : service_.Requests()) {
      if (r.Target == "/v1/stt/transcribe") out.push_back(r);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the client goes before the service whose clock its
  // Now callback reads. Keep service_ declared above client_.
  FakeService service_;
  std::unique_ptr<Client> client_;
  Folder dir_;
};

TEST_F(TranscribeTest, UploadIsTheWholeFileInBase64AndStreamed) {
  service_.SetRoute("/v1/stt/transcribe",
                    [](const ReceivedRequest&) { return JsonAnswer(200, json::Encode(heard())); });
  // Three lengths, for each kind of padding.
  for (uint32_t dataBytes : {6400u, 6402u, 6404u}) {
    SCOPED_TRACE(dataBytes);
    // An odd-sized RIFF chunk is followed by a pad byte that its size leaves out: the size says 3
    // while 4 bytes follow. A parser that skips only 3 would miss the fmt chunk behind it.
    std::string file = wavFile(dataBytes, std::string("LIST") + le32(3) + "abc" + '\0');
    std::string path = dir_.write("audio.wav", file);
    Result<model::Script> script = client_->Transcribe(Context::Background(), path);
    ASSERT_TRUE(script) << script.error().Message();
    EXPECT_EQ(*script, heard());
    std::vector<ReceivedRequest> sent = uploads();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().Body, expectedBody(file));
    // Chunked encoding without a Content-Length shows that the body was sent as a stream, with no
    // total announced beforehand.
    EXPECT_EQ(sent.back().Header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(sent.back().HasHeader("Content-Length"));
    EXPECT_EQ(sent.back().Header("Content-Type"), "application/json");
    EXPECT_EQ(sent.back().Header("Authorization"), "Bearer " + service_.LastToken());
  }
}

// The route refuses only the token from SetUp, so the call succeeds only if the client sends a
// different one. Both recorded bodies must be the whole file: a retry that read on from where the
// first upload ended would send a short or empty one.
TEST_F(TranscribeTest, RetryAfter401SendsTheFileAgainFromItsStart) {
  const std::string first = "Bearer " + service_.LastToken();
  service_.SetRoute("/v1/stt/transcribe", [&](const ReceivedRequest& r) {
    if (r.Header("Authorization") == first) {
      return JsonAnswer(401, R"({"error":{"code":"expired","message":"Token expired"}})");
    }
    return JsonAnswer(200, json::Encode(heard()));
  });
  std::string file = wavFile(32000);
  std::string path = dir_.write("audio.wav", file);
  Result<model::Script> script = client_->Transcribe(Context::Background(), path);
  ASSERT_TRUE(script) << script.error().Message();
  std::vector<ReceivedRequest> sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Body, expectedBody(file));
  EXPECT_EQ(sent[1].Body, expectedBody(file));
  EXPECT_NE(sent[1].Header("Authorization"), first);
}

// Whether this process has `path` open.
bool isOpen(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may close between listing and reading its link. The error_code form then yields
    // an empty path, which matches nothing, instead of throwing. The comparison is textual, so
    // `path` must be spelled as the kernel reports it.
    if (std::filesystem::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// The HTTP status is 200 in each case; the outcome is in the last line of the stream, whose own
// "status" and "retryAfter" must end up in the error. Failures that carry no APIError are expected
// to read as status 0.
TEST_F(TranscribeTest, ProgressStreamIsReportedAndEndsInTheAnswer) {
  using namespace std::chrono_literals;
  const std::string script = json::Encode(heard());
  auto progress = [](std::string_view last) {
    return std::string(R"({"progress":0.25})") + "\n" + R"({"progress":0.5})" + "\n" +
           std::string(last) + "\n";
  };
  struct Case {
    std::string name;
    std::string body;                    // the streamed lines
    std::chrono::milliseconds pause{0};  // between pieces of the stream
    size_t piece = 7;
    std::string wantError;  // empty: the script
    int wantStatus = 0;
    int wantRetryAfter = 0;
  };
  // In the stalled case the two progress lines take 35 bytes, so the first 40-byte piece delivers
  // both and the start of the answer. The three-second pause that follows is ten times the stall
  // limit set below.
  const Case cases[] = {
      {"the script after the progress", progress(R"({"status":200,"answer":)" + script + "}"), 0ms,
       7, "", 0},
      {"a refusal told in the stream",
       progress(R"({"status":422,"answer":{"error":{"code":"no_speech","message":"No speech"}}})"),
       0ms, 7, "No speech", 422},
      {"a busy service's wait",
       progress(
           R"({"status":503,"retryAfter":7,"answer":{"error":{"code":"busy","message":"Busy"}}})"),
       0ms, 7, "Busy (retry in 7 seconds)", 503, 7},
      {"a stream cut before its answer", progress(""), 0ms, 7, "Could not read server response"},
      {"a line that is not JSON", "{\"progress\":0.1}\nnot json\n", 0ms, 7,
       "Could not read server response"},
      {"a service that stops reporting", progress(R"({"status":200,"answer":)" + script + "}"),
       3000ms, 40, "The speech service stopped making progress"},
  };
  std::string path = dir_.write("audio.wav", wavFile(3200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetRoute("/v1/stt/transcribe", [&](const ReceivedRequest&) {
      ScriptedResponse r{200, {{"Content-Type", "application/x-ndjson"}}, c.body};
      r.SendLength = false;
      // With 7-byte pieces even the 17-character first progress line is spread over three of them,
      // so the client has to join pieces into lines. The default 5 ms pause stays far below the
      // stall limit.
      r.ChunkBytes = c.piece;
      r.ChunkDelay = c.pause.count() > 0 ? c.pause : 5ms;
      return r;
    });
    // The fixture's client has the default stall limit, so each case builds its own with 300 ms to
    // keep the test short.
    Result<std::unique_ptr<Client>> client =
        Client::New(service_.Origin(), std::nullopt, true, nullptr,
                    ClientOptions{.Now = [this] { return service_.clock().Now(); },
                                  .TranscriptionStall = 300ms});
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->sessions().Login(Context::Background(), kUser, kPassword));
    std::vector<double> heardProgress;
    auto began = std::chrono::steady_clock::now();
    Result<model::Script> got = (*client)->Transcribe(
        Context::Background(), path, [&](double f) { heardProgress.push_back(f); });
    // Given up well before the service's three-second pause ends.
    if (c.pause.count() > 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
    }
    // Both types are offered because the service may also answer with one plain JSON document, as
    // the routes in the other tests do.
    EXPECT_EQ(uploads().back().Header("Accept"), "application/x-ndjson, application/json");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, heard());
      EXPECT_EQ(heardProgress, (std::vector<double>{0.25, 0.5}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.wantError);
    const auto* api = As<wire::APIError>(got.error());
    EXPECT_EQ(api ? api->Status : 0, c.wantStatus);
    EXPECT_EQ(api ? api->RetryAfter : 0, c.wantRetryAfter);
  }
}

// Here not even a response header arrives, so the wait is bounded by the length of the audio and
// not by a single stall limit.
TEST_F(TranscribeTest, AServiceThatNeverAnswersIsGivenUpByTheAudiosLength) {
  using namespace std::chrono_literals;
  service_.SetRoute("/v1/stt/transcribe", [](const ReceivedRequest&) {
    std::this_thread::sleep_for(4000ms);
    return JsonAnswer(200, json::Encode(heard()));
  });
  // A tenth of a second of audio: bound at five stall limits and twice that.
  std::string path = dir_.write("audio.wav", wavFile(3200));
  Result<std::unique_ptr<Client>> client = Client::New(
      service_.Origin(), std::nullopt, true, nullptr,
      ClientOptions{.Now = [this] { return service_.clock().Now(); }, .TranscriptionStall = 200ms});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->sessions().Login(Context::Background(), kUser, kPassword));
  auto began = std::chrono::steady_clock::now();
  Result<model::Script> got = (*client)->Transcribe(Context::Background(), path);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrTranscriptionStalled())) << got.error().Message();
  // Five stall limits of 200 ms make 1000 ms, the least the client must wait. The upper bound lies
  // below the service's 4000 ms sleep, so the call must have ended before any answer existed.
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 3500ms);
}

TEST(TranscribeCancel, EndingTheCallStopsTheUploadAndClosesTheFile) {
  // A service that takes the first piece of the upload and then stalls.
  std::atomic<bool> gotPiece{false};
  // The piece handler needs the server it belongs to, but that pointer exists only after
  // construction. It is filled in before the client sends its first request.
  std::atomic<TestHttpServer*> stalling{nullptr};  // set before any request arrives
  auto server = std::make_unique<TestHttpServer>(
      [](const ReceivedRequest& r) {
        if (r.Target == "/v1/auth/login") {
          return JsonAnswer(200,
                            json::Encode(wire::Session{"tok-SECRET-c", "ada",
                                                       Time::Now().Add(std::chrono::hours(1))}));
        }
        return JsonAnswer(200, json::Encode(heard()));
      },
      [&](const ReceivedRequest& head, std::string_view) {
        // The sign-in body comes through this handler too and must pass, or Login would hang.
        if (head.Target != "/v1/stt/transcribe") return;
        gotPiece = true;
        stalling.load()->Notify();
        // This condition never becomes true, so the service takes no more of the upload while it
        // waits here.
        stalling.load()->WaitUntil([] { return false; });
      });
  stalling = server.get();
  auto client = Client::New(server->Origin(), std::nullopt, true, nullptr);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->sessions().Login(Context::Background(), kUser, kPassword));
  Folder dir;
  // The file encodes to about 5.3 MB. A small one could be read to its end and closed before the
  // cancel, and openWhileSending would then be false.
  std::string path = dir.write("audio.wav", wavFile(4'000'000));

  CancelableContext cc = WithCancel(Context::Background());
  bool openWhileSending = false;
  // Transcribe blocks the main thread, so a second one waits for the first piece, notes whether
  // the file is open and only then cancels.
  std::thread canceller([&] {
    server->WaitUntil([&] { return gotPiece.load(); });
    openWhileSending = isOpen(path);
    cc.cancel();
  });
  Result<model::Script> script = (*client)->Transcribe(cc.ctx, path);
  // Joining comes before the first ASSERT: an early return with the thread still joinable would
  // end the process. It also makes the plain bool openWhileSending safe to read.
  canceller.join();
  ASSERT_FALSE(script);
  EXPECT_TRUE(Is(script.error(), ErrCanceled())) << script.error().Message();
  EXPECT_TRUE(openWhileSending);
  EXPECT_FALSE(isOpen(path));
  // The client goes first, then the server. Its handlers use gotPiece and stalling, which are
  // declared earlier and so outlive it.
  client->reset();
  server.reset();
}

TEST_F(TranscribeTest, RefusedBeforeAnythingIsSent) {
  // Sparse files: their samples are never written.
  auto sparse = [&](std::string_view name, std::string header, int64_t totalBytes) {
    std::string path = dir_.write(name, header);
    // truncate extends the file with zeros that take no disk space. EXPECT is used because ASSERT
    // returns without a value, which a lambda returning a path does not allow.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(totalBytes)), 0);
    return path;
  };
  // Sixty minutes at 32000 bytes a second are 115,200,000 bytes; the two extra bytes are one
  // 16-bit sample.
  const std::string over60 = wavHeader(115'200'002);
  // Short audio, but bytes past the RIFF end make the file too large.
  const std::string shortAudio = wavHeader(64);
  struct Case {
    const char* name;
    std::string path;
    const char* want;
  };
  const Case cases[] = {
      {"one sample over 60 minutes",
       sparse("long.wav", over60, static_cast<int64_t>(over60.size()) + 115'200'002),
       "Audio exceeds 60-minute service limit"},
      {"file over 116 MiB", sparse("big.wav", shortAudio, kMaxWavBytes + 1),
       "Audio exceeds service size limit"},
      {"stereo", dir_.write("stereo.wav", "RIFF" + le32(4) + "WAVE"),
       "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio"},
      {"missing", (std::filesystem::path(::testing::TempDir()) / "none.wav").string(),
       "stt chunk: audio is missing or empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<model::Script> script = client_->Transcribe(Context::Background(), c.path);
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().Message(), c.want);
  }
  // The messages alone would not show when the checks ran. No recorded upload means each file was
  // refused before a request was made.
  EXPECT_TRUE(uploads().empty());
}

// The counterpart of the test above: the same two limits, met exactly. A limit check that was off
// by one would return its own message here instead of ErrCanceled.
TEST_F(TranscribeTest, AudioAtTheLimitsPassesTheChecks) {
  // An ended context stops the call at the upload, so reaching it shows the
  // file passed both limits without sending 155 MB of base64.
  CancelableContext cc = WithCancel(Context::Background());
  cc.cancel();
  const std::string sixtyMinutes = wavHeader(115'200'000);
  const std::string shortAudio = wavHeader(64);
  struct Case {
    const char* name;
    std::string header;
    int64_t fileBytes;
  };
  const Case cases[] = {
      {"exactly 60 minutes", sixtyMinutes, static_cast<int64_t>(sixtyMinutes.size()) + 115'200'000},
      {"exactly 116 MiB", shortAudio, kMaxWavBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.write("edge.wav", c.header);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.fileBytes)), 0);
    Result<model::Script> script = client_->Transcribe(cc.ctx, path);
    ASSERT_FALSE(script);
    EXPECT_TRUE(Is(script.error(), ErrCanceled())) << script.error().Message();
  }
}

// A 200 status is not enough: the decoded script is validated as well, and one without segments is
// an error for the caller.
TEST_F(TranscribeTest, AnswerMustBeAValidScript) {
  service_.SetRoute("/v1/stt/transcribe", [](const ReceivedRequest&) {
    return JsonAnswer(200, R"({"segments":[],"language":"en"})");
  });
  std::string path = dir_.write("audio.wav", wavFile(64));
  Result<model::Script> script = client_->Transcribe(Context::Background(), path);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().Message(), "invalid segment count");
}

// The segments touch end to start, so the cases below can edit one time or merge two neighbours
// and know exactly which rule they break.
model::Script threeSegments() {
  model::Script s;
  s.Segments = {
      {"s1", 0, 1000, "um hello"}, {"s2", 1000, 2000, "uh world"}, {"s3", 2000, 3000, "so yeah"}};
  s.Language = "en";
  return s;
}

model::ScriptWarning fallback(std::string target) {
  return {"translation_fallback", "language_rejected", std::move(target), 0, 2, 2};
}

// The route decodes the script it was sent, applies the case's edit and returns it, so each answer
// differs from the request in just the edited fields. Texts may change; segment count, ids and
// times may not, and warnings must fit the requested target.
TEST_F(TranscribeTest, FixScriptChecksWhatComesBack) {
  struct Case {
    const char* name;
    const char* target;
    std::function<void(model::Script&)> answer;  // edits the echoed script
    const char* want;                            // empty when accepted
  };
  const Case cases[] = {
      {"texts rewritten, translated", "nb",
       [](model::Script& s) {
         for (auto& seg : s.Segments) seg.Text = "hei " + seg.ID;
         s.Language = "nb";
         s.Cleaned = true;
       },
       ""},
      {"texts rewritten, no target", "", [](model::Script& s) { s.Segments[1].Text = "World."; },
       ""},
      {"two segments merged", "",
       [](model::Script& s) {
         // The merged segment covers 0 to 2000 ms and the next starts at 2000, so the timing is
         // still in order and the count is what gives the merge away.
         s.Segments[0].EndMs = 2000;
         s.Segments.erase(s.Segments.begin() + 1);
       },
       "Cleanup changed segment count"},
      {"id changed", "", [](model::Script& s) { s.Segments[2].ID = "s9"; },
       "Cleanup changed segment identity or timing"},
      {"end shifted by 1 ms", "", [](model::Script& s) { s.Segments[1].EndMs += 1; },
       "Cleanup changed segment identity or timing"},
      {"start shifted", "", [](model::Script& s) { s.Segments[0].StartMs = 1; },
       "Cleanup changed segment identity or timing"},
      {"warning for another target", "nb",
       [](model::Script& s) {
         s.Language = "";
         // One warning matches the target and one does not; a single mismatch is enough to refuse
         // the whole answer.
         s.Warnings = {fallback("nb"), fallback("de")};
       },
       "Cleanup returned a warning for another target language"},
      {"warning without a target", "",
       [](model::Script& s) {
         s.Language = "unknown";
         s.Warnings = {fallback("nb")};
       },
       "Cleanup returned a warning for another target language"},
      {"warning for the target", "nb",
       [](model::Script& s) {
         s.Language = "unknown";
         s.Warnings = {fallback("nb")};
       },
       ""},
      {"warned script claims the language", "nb",
       [](model::Script& s) {
         s.Language = "nb";
         s.Warnings = {fallback("nb")};
       },
       "warned script must not claim a target language"},
      {"blank text back", "", [](model::Script& s) { s.Segments[0].Text = "  "; },
       "invalid script timing or text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sentBody;
    service_.SetRoute("/v1/llm/fix-script", [&](const ReceivedRequest& r) {
      sentBody = r.Body;
      wire::ScriptRequest req;
      if (wire::Decode(r.Body, req)) return JsonAnswer(400, "{}");
      c.answer(req.Script);
      return JsonAnswer(200, json::Encode(req.Script));
    });
    Result<model::Script> fixed =
        client_->FixScript(Context::Background(), threeSegments(), c.target);
    EXPECT_EQ(sentBody, json::Encode(wire::ScriptRequest{threeSegments(), c.target}));
    if (*c.want == '\0') {
      ASSERT_TRUE(fixed) << fixed.error().Message();
      model::Script want = threeSegments();
      // The same edit applied to a fresh copy gives the expected script, so an accepted answer
      // must reach the caller unaltered. The edits must therefore give the same result on each
      // run.
      c.answer(want);
      EXPECT_EQ(*fixed, want);
    } else {
      ASSERT_FALSE(fixed);
      EXPECT_EQ(fixed.error().Message(), c.want);
    }
  }
}

TEST_F(TranscribeTest, FixScriptRefusesBeforeSending) {
  model::Script huge;
  // The texts alone come to 10,000 times 450, or 4,500,000 bytes, which is already over the
  // 4,194,304 bytes of 4 MiB before any JSON syntax is added.
  for (int i = 0; i < 10'000; ++i) huge.Segments.push_back({"s", i, i + 1, std::string(450, 'w')});
  model::Script empty;
  struct Case {
    const char* name;
    model::Script script;
    const char* target;
    const char* want;
  };
  // Target codes are matched by case: "nb" is accepted in the test above, "NB" is not. The message
  // quotes the target and escapes a quote inside it.
  const Case cases[] = {
      {"upper-case code", threeSegments(), "NB", "unsupported translation target \"NB\""},
      {"unknown code", threeSegments(), "x\"y", "unsupported translation target \"x\\\"y\""},
      {"invalid input", empty, "", "invalid segment count"},
      {"request over 4 MiB", huge, "", "Script exceeds service size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<model::Script> fixed = client_->FixScript(Context::Background(), c.script, c.target);
    ASSERT_FALSE(fixed);
    EXPECT_EQ(fixed.error().Message(), c.want);
  }
  EXPECT_EQ(service_.Count("/v1/llm/fix-script"), 0u);
}

}  // namespace
}  // namespace zelmar::apiclient::test
