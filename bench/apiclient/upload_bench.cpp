// The memory an hour-long transcription upload costs: a WAV file with
// 115,200,000 bytes of samples (60 minutes of 16 kHz mono PCM16) is sent to
// a loopback service that checks the body as it streams in and keeps none
// of it. The figure is the rise of the process's peak resident memory over
// its resident memory just before the upload; the upload is streamed when
// it stays far below the file's size (target: under 64 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "apiclient/client.h"
#include "apiclient/sessions.h"
#include "base/base64.h"
#include "base/sha256.h"
#include "testsupport/http_server.h"

namespace zelmar::apiclient {
namespace {

using testsupport::ReceivedRequest;
using testsupport::ScriptedResponse;
using testsupport::TestHttpServer;

constexpr uint32_t kSampleBytes = 115'200'000;
constexpr int64_t kTargetMiB = 64;

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Writes the WAV file in pieces and returns the SHA-256 of the upload body
// it must become.
std::string writeWav(const std::string& path) {
  std::string header = "RIFF" + le32(4 + 24 + 8 + kSampleBytes) + "WAVE" + "fmt " + le32(16) +
                       std::string("\x01\x00\x01\x00", 4) + le32(16000) + le32(32000) +
                       std::string("\x02\x00\x10\x00", 4) + "data" + le32(kSampleBytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Sha256 digest;
  Base64Encoder encoder;
  std::string encoded;
  digest.Update(R"({"audioBase64":")");
  auto emit = [&](std::string_view bytes) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    encoded.clear();
    encoder.Write(bytes, encoded);
    digest.Update(encoded);
  };
  emit(header);
  std::string piece(1 << 20, '\0');
  for (uint32_t done = 0; done < kSampleBytes;) {
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(piece.size()), kSampleBytes - done);
    for (uint32_t i = 0; i < n; ++i) piece[i] = static_cast<char>(((done + i) * 2654435761u) >> 24);
    emit(std::string_view(piece.data(), n));
    done += n;
  }
  encoded.clear();
  encoder.Finish(encoded);
  digest.Update(encoded);
  digest.Update(R"("})");
  return digest.HexFinish();
}

int64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

// Sets the peak resident figure back to the current one.
bool resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

void BM_TranscribeUploadOneHour(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("zelmar-upload-bench-" + std::to_string(::getpid()) + ".wav"))
                               .string();
  const std::string wantDigest = writeWav(path);

  // The service: digests the body as it arrives and keeps none of it.
  std::mutex mu;
  Sha256 received;
  uint64_t receivedBytes = 0;
  std::string gotDigest;
  TestHttpServer server(
      [&](const ReceivedRequest& r) -> ScriptedResponse {
        if (r.Target == "/v1/auth/login") {
          return {
              200,
              {},
              R"({"token":"bench-token","username":"bench","expiresAt":"2999-01-01T00:00:00Z"})"};
        }
        {
          std::lock_guard lock(mu);
          gotDigest = received.HexFinish();
          received = Sha256();
        }
        return {
            200,
            {},
            R"({"segments":[{"id":"s1","startMs":0,"endMs":1000,"text":"hour"}],"language":"en","cleaned":false})"};
      },
      [&](const ReceivedRequest& head, std::string_view piece) {
        if (head.Target != "/v1/stt/transcribe") return;
        std::lock_guard lock(mu);
        received.Update(piece);
        receivedBytes += piece.size();
      });

  Result<std::unique_ptr<Client>> client =
      Client::New(server.Origin(), std::nullopt, true, nullptr);
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  if (!(*client)->sessions().Login(Context::Background(), "bench", "bench")) {
    state.SkipWithError("sign-in failed");
    return;
  }

  double worstMiB = 0;
  for (auto _ : state) {
    const bool peakReset = resetPeak();
    const int64_t baseKiB = statusKiB("VmRSS:");
    Result<model::Script> script = (*client)->Transcribe(Context::Background(), path);
    const int64_t peakKiB = statusKiB("VmHWM:");
    if (!script) {
      state.SkipWithError(script.error().Message().c_str());
      break;
    }
    if (!peakReset) {
      state.SkipWithError("cannot reset the peak resident figure (/proc/self/clear_refs)");
      break;
    }
    worstMiB = std::max(worstMiB, static_cast<double>(peakKiB - baseKiB) / 1024.0);
  }
  std::filesystem::remove(path);

  std::lock_guard lock(mu);
  state.counters["peak_rss_above_baseline_MiB"] = worstMiB;
  state.counters["body_bytes"] =
      static_cast<double>(receivedBytes / std::max<int64_t>(1, state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(receivedBytes));
  std::printf(
      "upload of %u sample bytes: body %s, peak resident memory %.1f MiB above baseline "
      "(target under %lld MiB)\n",
      kSampleBytes, gotDigest == wantDigest ? "byte-exact" : "DIFFERENT", worstMiB,
      static_cast<long long>(kTargetMiB));
  if (gotDigest != wantDigest) state.SkipWithError("the body that arrived differs from the file");
  if (worstMiB >= kTargetMiB) state.SkipWithError("upload not streamed: memory grew with the file");
}

BENCHMARK(BM_TranscribeUploadOneHour)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zelmar::apiclient

BENCHMARK_MAIN();
