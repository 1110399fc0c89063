// The client of the remote speech and script service: request framing,
// answers and their errors, the authorised call with one retry after a 401,
// and the two operations the extraction stage needs, Transcribe and
// FixScript. Sign-in state lives in Sessions (sessions.h).
//
// Thread safety: a Client is immutable after New and may be used from any
// number of threads at once; its Sessions guard their own state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/model.h"
#include "platform/http_client.h"
#include "wire/wire.h"

namespace zelmar::apiclient {

class Sessions;
class Credentials;

// Limits of the exchanges with the service.
inline constexpr size_t kMaxResponseBytes = 8 * 1024 * 1024;
inline constexpr int64_t kMaxAudioMs = 3'600'000;
inline constexpr int64_t kMaxWavBytes = 121'634'816;
inline constexpr size_t kMaxScriptRequestBytes = 4 * 1024 * 1024;
// The deadline of one authorised call, renewal and retry included.
inline constexpr std::chrono::minutes kAuthorizedCallLimit{30};
// A transcription is asked for with its progress as JSON lines of this type
// ({"progress":F}, then {"status":N,"answer":...}); a service that answers
// plain JSON is read as before.
inline constexpr std::string_view kProgressMediaType = "application/x-ndjson";
// A transcription whose service reports no progress for this long fails
// with ErrTranscriptionStalled.
inline constexpr std::chrono::minutes kDefaultTranscriptionStall{2};

// "The speech service stopped making progress": a transcription that
// reported nothing for the stall limit, or, from a service that does not
// report progress, took far longer than its audio.
const Error& ErrTranscriptionStalled();

// "Server unavailable": the service could not be reached or refused to
// answer in HTTP (network, TLS, a redirect, the client's time-out).
const Error& ErrServerUnavailable();
// "Login required": no credentials to obtain a token with.
const Error& ErrLoginRequired();

// Only the exact text "true" turns the insecure-local build setting on.
bool ParseInsecureLocal(std::string_view setting);

// Seams for tests; the application passes none.
struct ClientOptions {
  // The wall clock that session expiry is judged by; empty uses Time::Now.
  std::function<Time()> Now = {};
  // How long a transcription may go without a progress report.
  std::chrono::milliseconds TranscriptionStall = kDefaultTranscriptionStall;
};

// Hears the share of the audio the service has transcribed, 0 to 1.
using ProgressFunc = std::function<void(double)>;

// What a request does beyond a plain exchange: headers to add, and a
// progress stream it may be answered with.
struct Streaming {
  std::vector<std::pair<std::string, std::string>> Headers;
  ProgressFunc OnProgress;
  // The longest silence allowed once the answer streams, and before then.
  std::chrono::milliseconds StreamStall{0};
  std::chrono::milliseconds HeadStall{0};
};

// A WAV file sent as a transcription body; opened afresh for every attempt.
struct AudioUpload {
  std::string Path;
};

// A record already encoded as JSON.
struct JsonBody {
  std::string Text;
};

template <class T>
JsonBody AsJson(const T& record) {
  return {json::Encode(record)};
}

// What a request sends: nothing, an audio upload, or JSON.
using RequestBody = std::variant<std::monostate, AudioUpload, JsonBody>;

// Fills a record from a 2xx answer's body; empty ignores the body.
using Destination = std::function<Error(std::string_view body)>;

template <class T>
Destination Into(T& out) {
  return [&out](std::string_view body) { return wire::Decode(body, out); };
}

class Client {
 public:
  // Checks `origin` (scheme, host and optional port; https, or http on a
  // loopback host with `insecureLocal`) and builds the client with its
  // Sessions. `http` configures the HTTP client (its time-out); redirects
  // are refused whatever it says. `credentials` may be null.
  // Errors: "invalid server URL", "server requires HTTPS".
  static Result<std::unique_ptr<Client>> New(std::string_view origin,
                                             std::optional<platform::HttpClientOptions> http,
                                             bool insecureLocal,
                                             std::shared_ptr<Credentials> credentials,
                                             ClientOptions options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The origin exactly as configured.
  const std::string& base() const { return base_; }
  Sessions& sessions() const { return *sessions_; }

  // Uploads the 16 kHz mono WAV file at `wavPath` and returns the timed
  // script the service heard in it, checked with wire::ValidateScript.
  // `onProgress` (may be empty) hears the service's progress on the calling
  // thread. A service that stops reporting progress for the stall limit of
  // the options (or, reporting none, takes longer than a bound from the
  // audio's length) fails the call with ErrTranscriptionStalled.
  Result<model::Script> Transcribe(const Context& ctx, std::string_view wavPath,
                                   const ProgressFunc& onProgress = {}) const;

  // Has `script` cleaned up, and translated when `targetLanguage` is one of
  // the translation targets' codes; the answer keeps every segment's
  // identity and times.
  Result<model::Script> FixScript(const Context& ctx, const model::Script& script,
                                  std::string_view targetLanguage) const;

  // Internal to the package (Sessions and the operations above).
  //
  // One POST to base + "/v1" + path, bearer `token` when not empty.
  // Errors: the context's error; "Server unavailable"; "Could not read
  // server response"; "Server response too large"; an APIError for a non-2xx
  // status; "Invalid server response" when `dest` cannot decode a 2xx body.
  Error request(const Context& ctx, std::string_view path, std::string_view token,
                const RequestBody& body, const Destination& dest,
                const Streaming* streaming = nullptr) const;

  // request with the session's token, renewing it and sending once more
  // when the service answers 401.
  Error authorized(const Context& ctx, std::string_view path, const RequestBody& body,
                   const Destination& dest, const Streaming* streaming = nullptr) const;

 private:
  Client(std::string base, platform::HttpClient http);

  std::string base_;
  std::chrono::milliseconds stall_ = kDefaultTranscriptionStall;
  platform::HttpClient http_;
  // Last, so that it goes first: its renewal tasks still use http_.
  std::unique_ptr<Sessions> sessions_;
};

}  // namespace zelmar::apiclient
