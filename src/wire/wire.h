// The records that cross the wire to the remote service, and the checks
// every script sent to or received from it must pass.
//
// Decoding (Decode below) ignores unknown members and matches member names
// without regard to letter case; times travel as RFC 3339 texts.
//
// Thread safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/time.h"
#include "model/model.h"

namespace zelmar::wire {

using json::F;
using json::Omit;

// Body of a sign-in request; also the secret kept in the keychain.
struct Login {
  std::string Username;
  std::string Password;

  bool operator==(const Login&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("username", &Login::Username), F("password", &Login::Password)};
  }
};

// Body of a successful sign-in response.
struct Session {
  std::string Token;
  std::string Username;
  Time ExpiresAt;

  bool operator==(const Session&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("token", &Session::Token), F("username", &Session::Username),
                      F("expiresAt", &Session::ExpiresAt)};
  }
};

// What the interface sees of the session; never the token.
struct SessionInfo {
  std::string Username;
  Time ExpiresAt;
  uint64_t Revision = 0;
  std::string Warning;

  bool operator==(const SessionInfo&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        F("username", &SessionInfo::Username), F("expiresAt", &SessionInfo::ExpiresAt),
        F("revision", &SessionInfo::Revision), F("warning", &SessionInfo::Warning, Omit::kEmpty)};
  }
};

struct ErrorDetail {
  std::string Code;
  std::string Message;

  bool operator==(const ErrorDetail&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("code", &ErrorDetail::Code), F("message", &ErrorDetail::Message)};
  }
};

// A non-2xx answer of the service; the payload of the Error it fails with,
// found again with As<wire::APIError>.
struct APIError {
  ErrorDetail Detail;
  std::string RequestID;
  int Status = 0;      // the HTTP status; not in JSON
  int RetryAfter = 0;  // seconds from the Retry-After header; not in JSON

  // Detail.Message, with " (retry in N seconds)" when RetryAfter is positive.
  std::string Message() const;

  bool operator==(const APIError&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("error", &APIError::Detail), F("requestId", &APIError::RequestID)};
  }
};

// Body of a cleanup (and translation) request.
struct ScriptRequest {
  model::Script Script;
  std::string TargetLanguage;

  bool operator==(const ScriptRequest&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{F("script", &ScriptRequest::Script),
                      F("targetLanguage", &ScriptRequest::TargetLanguage)};
  }
};

// Limits on a script exchanged with the service.
inline constexpr size_t kMaxSegments = 10'000;
inline constexpr size_t kMaxWarnings = 10'000;
inline constexpr int64_t kMaxEndMs = 3'600'000;
// Words of one cue: about ten minutes of fast speech, far beyond any cue.
inline constexpr size_t kMaxSegmentWords = 1'000;

// Decodes a wire record from `text` over `out`, names matched without regard
// to case.
template <class T>
Error Decode(std::string_view text, T& out) {
  return json::Decode(text, out, json::ReadOptions{.foldNames = true});
}

// Segment count, per-segment order, bounds and text, then ValidateWarnings.
// A segment's words are checked only for their count ("invalid word
// count" beyond kMaxSegmentWords): words outside their cue, reversed or
// blank are not a reason to refuse a script; whoever stores it puts them
// in their cue with model::FitWords.
Error ValidateScript(const model::Script& script);

// Warning count, each warning's validity for the script, and that a warned
// script claims no target language.
Error ValidateWarnings(const model::Script& script);

}  // namespace zelmar::wire
