// zelmar-service's HTTP server: the remote contract of sign-in, sign-out,
// transcription and script cleanup, plus the update files, on a loopback
// address over plain HTTP.
//
//   POST /v1/auth/login       {username, password} -> {token, username, expiresAt}
//   POST /v1/auth/logout      bearer -> 204
//   POST /v1/stt/transcribe   bearer, {audioBase64, language?} -> Script, or with
//                             Accept: application/x-ndjson, lines of
//                             {"progress":F} and a last {"status":N,"answer":...}
//   POST /v1/llm/fix-script   bearer, {script, targetLanguage} -> Script
//   GET  /update/<file>       a file of the updates folder, or 404
//   GET  /ffmpeg/<v>/<file>   with a releases folder: its files (releases.h)
//
// Every refusal answers {"error":{"code","message"},"requestId"}; with every
// transcription slot taken the answer is 503 with Retry-After. Requests are checked as soon as
// their head has arrived (route, size, token, a free recogniser), so a
// refused upload is never buffered. A client that hangs up during a
// transcription ends it, which frees the recogniser for the next upload.
//
// Thread safety: Start, Port and Stop may be called from any thread; the
// server runs on threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "service/speech.h"
#include "service/users.h"

namespace zelmar::service {

// Request body caps.
inline constexpr size_t kMaxLoginBody = 64 * 1024;
inline constexpr size_t kMaxScriptRequestBytes = 4'194'304;
inline constexpr size_t kMaxWavBytes = 121'634'816;
// The Base64 of the largest WAV file, plus room for white space around it.
inline constexpr size_t kMaxTranscribeBody = (kMaxWavBytes + 2) / 3 * 4 + 64 * 1024;
inline constexpr int64_t kMaxAudioMs = 3'600'000;
// The client reads no more of an answer than this.
inline constexpr size_t kMaxAnswerBytes = 8'388'608;
// A transcription asked with this in Accept is answered as JSON lines with
// its progress (server.cpp, transcribeWithProgress).
inline constexpr std::string_view kProgressMediaType = "application/x-ndjson";
inline constexpr std::chrono::seconds kProgressHeartbeat{5};

struct ServerOptions {
  std::string Host = "127.0.0.1";  // must be a loopback address
  uint16_t Port = 0;               // 0 picks a free port
  UserStore Users;
  // Required; must outlive the server.
  SpeechEngine* Speech = nullptr;
  // Uploads decoded at once (the engine queues their audio); one more is
  // refused as busy, with Retry-After.
  int MaxTranscriptions = 8;
  // Files answered under /update/; empty answers 404 there.
  std::string UpdatesDir;
  // A releases folder (releases.h) answering /update/ and /ffmpeg/; it
  // takes the place of UpdatesDir when set.
  std::string ReleasesDir;
  std::chrono::seconds TokenLifetime = std::chrono::hours(12);
  // The wall clock that token expiry is judged by; empty uses Time::Now.
  std::function<Time()> Now;
  // Told to a client that finds the recogniser busy.
  std::chrono::seconds BusyRetryAfter{10};
  // A request whose next bytes take longer than this is dropped.
  std::chrono::seconds IdleTimeout{60};
  int Threads = 4;
};

class Server {
 public:
  // Binds and starts serving. Errors: "service: ..." for a non-loopback
  // host, a missing recogniser, or a port that cannot be bound.
  static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  uint16_t Port() const;

  // Stops accepting, cancels a transcription in progress, drops open
  // connections and waits for the server's threads. Safe to call twice.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmar::service
