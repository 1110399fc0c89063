/*
 * Holds the secrets that open the loopback server, one-time launch tokens and a session cookie,
 * and checks request headers against the cookie and the server's port. Init must succeed first,
 * since it sets the port and draws the first token and the cookie. A browser then trades a token
 * through Redeem for the value of SetCookie, and CookieValid accepts its later requests.
 */
#include "shell/internal/access.h"

#include <algorithm>
#include <cctype>

#include "base/random.h"

namespace zelmar::shell::internal {
namespace {

constexpr size_t kSecretBytes = 32;

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: std::tolower is undefined for a negative char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The port must be spelled out: for port 8080, "[::1]:8080" leaves the name "[::1]", while a bare
// "localhost" is refused.
bool LoopbackHostPort(std::string_view hostPort, uint16_t port) {
  std::string suffix = ":";
  suffix += std::to_string(port);
  if (!hostPort.ends_with(suffix)) return false;
  std::string_view name = hostPort.substr(0, hostPort.size() - suffix.size());
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace

Error Access::Init(uint16_t port) {
  port_ = port;
  Result<std::string> token = RandomHex(kSecretBytes);
  if (!token) return Errorf("shell: launch token: %w", token.error());
  Result<std::string> cookie = RandomHex(kSecretBytes);
  if (!cookie) return Errorf("shell: session cookie: %w", cookie.error());
  // Both secrets are drawn before either is stored, so a failed draw leaves token_ and cookie_ as
  // they were.
  std::lock_guard lock(mu_);
  token_ = std::move(*token);
  cookie_ = std::move(*cookie);
  return {};
}

bool Access::HostAllowed(std::string_view host) const {
  return LoopbackHostPort(Lower(host), port_);
}

bool Access::OriginAllowed(std::string_view origin) const {
  std::string o = Lower(origin);
  // A view into o, which must therefore stay a named local.
  std::string_view rest = o;
  if (!rest.starts_with("http://")) return false;
  rest.remove_prefix(7);
  return LoopbackHostPort(rest, port_);
}

std::string Access::LaunchToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

Result<std::string> Access::AnotherToken() {
  Result<std::string> token = RandomHex(kSecretBytes);
  if (!token) return Fail(Errorf("shell: launch token: %w", token.error()));
  std::lock_guard lock(mu_);
  others_.push_back(*token);
  return token;
}

bool Access::Redeem(std::string_view token) {
  auto forget = [](std::string& t) {
    std::fill(t.begin(), t.end(), '\0');
    t.clear();
  };
  std::lock_guard lock(mu_);
  // A redeemed launch token is left empty, so without the first test an empty argument would match
  // it.
  if (!token_.empty() && ConstantTimeEqual(token, token_)) {
    forget(token_);
    return true;
  }
  for (auto it = others_.begin(); it != others_.end(); ++it) {
    if (ConstantTimeEqual(token, *it)) {
      forget(*it);
      others_.erase(it);
      return true;
    }
  }
  return false;
}

std::string Access::SetCookie() const {
  return std::string(kSessionCookieName) + "=" + cookie_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool Access::CookieValid(std::string_view header) const {
  bool valid = false;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookieName) continue;
    // Every candidate is compared, so timing does not tell which one matched.
    if (ConstantTimeEqual(pair.substr(eq + 1), cookie_)) valid = true;
  }
  return valid;
}

// The first pair with the name wins. Its value is returned undecoded, as a view into the query's
// own storage; an absent name and an empty value look the same.
std::string_view QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A differing bit stays set in diff, and the loop runs to the end instead of stopping at the
    // first mismatch.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace zelmar::shell::internal
