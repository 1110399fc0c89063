/*
 * Tests the token store for expiry, revocation, refusal of unknown tokens and uniqueness. The
 * expiry and revocation tests give the store a settable clock, so hours pass without waiting; the
 * others pass an empty function, which makes the store use the real time.
 */
#include "service/tokens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

namespace zelmar::service {
namespace {

using namespace std::chrono_literals;

class Clock {
 public:
  // The quarter second lets the expiry test notice if the fraction of the issue time is not
  // dropped.
  Time Now() const { return Time::FromUnix(sec_.load(), 250'000'000); }
  void Set(int64_t sec) { sec_ = sec; }

 private:
  std::atomic<int64_t> sec_{1'800'000'000};
};

TEST(TokenStore, TokenIsValidStrictlyBeforeItsExpiry) {
  Clock clock;
  TokenStore tokens(12h, [&] { return clock.Now(); });
  Result<TokenGrant> grant = tokens.Issue("dev");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->Token.size(), 64u);
  // Whole seconds, counted from the second of issue.
  EXPECT_EQ(grant->ExpiresAt, Time::FromUnix(1'800'000'000 + 12 * 3600, 0));

  struct Step {
    int64_t atSec;
    bool valid;
  };
  // The order matters: the check at the exact expiry second erases the entry, which is why the
  // last step fails although its time lies before the expiry.
  const Step steps[] = {
      {1'800'000'000, true},
      {1'800'000'000 + 12 * 3600 - 1, true},
      {1'800'000'000 + 12 * 3600, false},
      {1'800'000'000, false},  // an expired token stays gone when the clock goes back
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atSec);
    clock.Set(s.atSec);
    std::optional<std::string> user = tokens.Check(grant->Token);
    EXPECT_EQ(user.has_value(), s.valid);
    if (user) {
      EXPECT_EQ(*user, "dev");
    }
  }
}

TEST(TokenStore, RevokeEndsOnlyThatToken) {
  Clock clock;
  TokenStore tokens(1h, [&] { return clock.Now(); });
  Result<TokenGrant> a = tokens.Issue("dev");
  Result<TokenGrant> b = tokens.Issue("dev");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Token, b->Token);
  EXPECT_TRUE(tokens.Revoke(a->Token));
  EXPECT_FALSE(tokens.Check(a->Token));
  EXPECT_TRUE(tokens.Check(b->Token));
  // The first Revoke erased the entry, so a second one finds nothing to end.
  EXPECT_FALSE(tokens.Revoke(a->Token));
  EXPECT_FALSE(tokens.Revoke(""));
  EXPECT_FALSE(tokens.Revoke("not-a-token"));
}

TEST(TokenStore, UnknownAndAlteredTokensAreRefused) {
  TokenStore tokens(1h, {});
  Result<TokenGrant> grant = tokens.Issue("dev");
  ASSERT_TRUE(grant);
  std::string altered = grant->Token;
  // Swapping in a different hex digit keeps the length and alphabet, so only the digest lookup can
  // refuse it.
  altered[10] = altered[10] == 'a' ? 'b' : 'a';
  for (const std::string& t :
       {std::string(), altered, grant->Token + "0", grant->Token.substr(1)}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(tokens.Check(t));
  }
  EXPECT_TRUE(tokens.Check(grant->Token));
}

TEST(TokenStore, TokensDoNotRepeat) {
  TokenStore tokens(1h, {});
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<TokenGrant> g = tokens.Issue("dev");
    ASSERT_TRUE(g);
    // The set reports false for a value it already holds.
    EXPECT_TRUE(seen.insert(g->Token).second);
  }
}

}  // namespace
}  // namespace zelmar::service
