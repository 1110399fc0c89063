// Bearer tokens handed out at sign-in: random, valid until their expiry,
// revoked by sign-out. Only the SHA-256 digest of each token is kept, so
// the table never holds a usable credential.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zelmar::service {

struct TokenGrant {
  std::string Token;  // 64 lowercase hexadecimal digits
  Time ExpiresAt;     // whole seconds
};

class TokenStore {
 public:
  // `now` is the wall clock expiry is judged by.
  TokenStore(std::chrono::seconds lifetime, std::function<Time()> now);

  // A new token for `username`, valid from now for the lifetime.
  Result<TokenGrant> Issue(std::string_view username);

  // The user a token belongs to, while it is valid (strictly before its expiry).
  std::optional<std::string> Check(std::string_view token);

  // Ends a token; false when it was unknown or had already expired.
  bool Revoke(std::string_view token);

 private:
  struct Entry {
    std::string username;
    Time expiresAt;
  };

  // Drops expired entries; called with mu_ held.
  void purgeLocked(Time now);

  const std::chrono::seconds lifetime_;
  const std::function<Time()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> byDigest_;  // guarded by mu_
};

}  // namespace zelmar::service
