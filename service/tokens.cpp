/*
 * Issues, checks and revokes bearer tokens through a map from SHA-256 digest to user and expiry.
 * Each operation reads the clock before it takes the mutex and touches the map only under it.
 * Expired entries leave during the sweep in Issue, or when Check or Revoke comes across them.
 */
#include "service/tokens.h"

#include <utility>

#include "base/random.h"
#include "base/sha256.h"

namespace zelmar::service {

namespace {
constexpr size_t kTokenBytes = 32;
}  // namespace

TokenStore::TokenStore(std::chrono::seconds lifetime, std::function<Time()> now)
    : lifetime_(lifetime), now_(now ? std::move(now) : std::function<Time()>(&Time::Now)) {}

Result<TokenGrant> TokenStore::Issue(std::string_view username) {
  Result<std::string> token = RandomHex(kTokenBytes);
  if (!token) return Fail(token.error());
  Time now = now_();
  // The fraction of the current second is dropped before the lifetime is added: issued at 1000.25
  // s for 3600 s, a token expires at 4600 s.
  TokenGrant grant{.Token = std::move(*token),
                   .ExpiresAt = Time::FromUnix(now.Unix(), 0).Add(lifetime_)};
  std::lock_guard lock(mu_);
  purgeLocked(now);
  byDigest_[Sha256Hex(grant.Token)] = Entry{std::string(username), grant.ExpiresAt};
  return grant;
}

std::optional<std::string> TokenStore::Check(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string digest = Sha256Hex(token);
  Time now = now_();
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) return std::nullopt;
  if (!(now < it->second.expiresAt)) {
    byDigest_.erase(it);
    return std::nullopt;
  }
  return it->second.username;
}

bool TokenStore::Revoke(std::string_view token) {
  if (token.empty()) return false;
  std::string digest = Sha256Hex(token);
  Time now = now_();
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) return false;
  // Judged before the erase, which invalidates the iterator.
  bool live = now < it->second.expiresAt;
  byDigest_.erase(it);
  return live;
}

void TokenStore::purgeLocked(Time now) {
  std::erase_if(byDigest_, [&](const auto& entry) { return !(now < entry.second.expiresAt); });
}

}  // namespace zelmar::service
