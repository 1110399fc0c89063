#include "platform/keychain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "testsupport/secret_service.h"

#if defined(__SANITIZE_THREAD__)
// The silent peer of the hung-service test lives in this process: GLib's
// D-Bus worker thread synchronises inside uninstrumented libraries, which
// the race detector reports as races of its own.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
#endif

namespace zelmar::platform {
namespace {

using zelmar::testsupport::InKeyringChild;
using zelmar::testsupport::RunCurrentTestInChild;
using zelmar::testsupport::SecretService;

TEST(Keychain, SavesLoadsAndClearsAnItem) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kRunning);
  const KeychainItem item{"Zelmar:test", "current"};
  const KeychainItem other{"Zelmar:test", "someone else"};
  Result<std::optional<std::string>> none = KeychainLoad(Context::Background(), item);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  for (const auto& [target, secret] : {std::pair{item, "first"}, std::pair{other, "theirs"},
                                       std::pair{item, "second \"quoted\" \xe2\x9c\x93"}}) {
    Error err = KeychainSave(Context::Background(), target, "label", secret);
    ASSERT_FALSE(err) << err.Message();
  }
  Result<std::optional<std::string>> got = KeychainLoad(Context::Background(), item);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "second \"quoted\" \xe2\x9c\x93");

  EXPECT_FALSE(KeychainClear(Context::Background(), item));
  got = KeychainLoad(Context::Background(), item);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  EXPECT_FALSE(KeychainClear(Context::Background(), item));  // nothing left is still success

  got = KeychainLoad(Context::Background(), other);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "theirs");
}

TEST(Keychain, WithoutASecretServiceEveryCallSaysSo) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kAbsent);
  const KeychainItem item{"Zelmar:test", "current"};
  Result<std::optional<std::string>> got = KeychainLoad(Context::Background(), item);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrKeychainUnavailable())) << got.error().Message();
  Error err = KeychainSave(Context::Background(), item, "label", "secret");
  EXPECT_TRUE(Is(err, ErrKeychainUnavailable())) << err.Message();
  err = KeychainClear(Context::Background(), item);
  EXPECT_TRUE(Is(err, ErrKeychainUnavailable())) << err.Message();
}

// A Secret Service that never answers (a hung daemon, a prompt nobody
// answers) holds a call only until its context ends, whatever the call.
TEST(Keychain, AServiceThatNeverAnswersHoldsACallOnlyUntilItsContextEnds) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kHung);
  using namespace std::chrono_literals;
  const KeychainItem item{"Zelmar:test", "current"};
  const std::pair<const char*, std::function<Error(const Context&)>> kCalls[] = {
      {"load",
       [&](const Context& ctx) {
         Result<std::optional<std::string>> r = KeychainLoad(ctx, item);
         return r ? Error() : r.error();
       }},
      {"save", [&](const Context& ctx) { return KeychainSave(ctx, item, "label", "secret"); }},
      {"clear", [&](const Context& ctx) { return KeychainClear(ctx, item); }},
  };
  for (const auto& [name, call] : kCalls) {
    SCOPED_TRACE(name);
    CancelableContext limit = WithTimeout(Context::Background(), 1s);
    const auto begin = std::chrono::steady_clock::now();
    Error err = call(limit.ctx);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded())) << err.Message();
    EXPECT_EQ(err.Message().rfind(std::string("keychain: ") + name + ": ", 0), 0u) << err.Message();
    // Well before D-Bus's own limit of 25 s for a call.
    EXPECT_LT(took, 10s);
  }
  // A context that has ended already asks nothing.
  CancelableContext ended = WithCancel(Context::Background());
  ended.cancel();
  Result<std::optional<std::string>> none = KeychainLoad(ended.ctx, item);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrCanceled())) << none.error().Message();
}

}  // namespace
}  // namespace zelmar::platform
