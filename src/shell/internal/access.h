// Who may talk to the loopback server: a request must name the server by a
// literal loopback address and its port, must carry the session cookie, and
// a WebSocket upgrade must also come from that origin. The cookie is given
// once, in exchange for the random token of the launch URL.
//
// Neither the token nor the cookie leaves this class except through
// LaunchToken (for the launch URL) and SetCookie (for the one answer that
// hands it out); nothing here logs.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelmar::shell::internal {

inline constexpr std::string_view kSessionCookieName = "zelmar_session";

class Access {
 public:
  // Draws a fresh token and cookie; fails only without a random source.
  Error Init(uint16_t port);

  // The Host header names this server: 127.0.0.1, localhost or [::1] with
  // its port, never a name that needs resolving.
  bool HostAllowed(std::string_view host) const;
  // An Origin of this server (http scheme, loopback name, its port).
  bool OriginAllowed(std::string_view origin) const;

  // The token of the launch URL; empty once redeemed.
  std::string LaunchToken() const;
  // One more one-time token, for a second launch URL (a browser beside the
  // window); it buys the same session cookie.
  Result<std::string> AnotherToken();
  // True exactly once for each token: the launch token or another one,
  // while it has not been redeemed. The token is forgotten then.
  bool Redeem(std::string_view token);
  // The Set-Cookie value that hands out the session cookie.
  std::string SetCookie() const;
  // Whether a Cookie header carries the session cookie.
  bool CookieValid(std::string_view cookieHeader) const;

 private:
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::string token_;                // guarded by mu_
  std::vector<std::string> others_;  // guarded by mu_; from AnotherToken
  std::string cookie_;               // set by Init, then read-only
};

// The value of `name` in a query string ("a=1&token=x"), or empty.
std::string_view QueryValue(std::string_view query, std::string_view name);

// Equal texts, compared in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zelmar::shell::internal
