/*
 * Round-trips secrets through the keychain functions, once with a Secret Service running and once
 * without. Each test first launches itself again in a child and returns; only that child, where
 * InKeyringChild() is true, goes on to the assertions.
 */
#include "platform/keychain.h"

#include <gtest/gtest.h>

#include "testsupport/secret_service.h"

namespace zelmar::platform {
namespace {

using zelmar::testsupport::InKeyringChild;
using zelmar::testsupport::RunCurrentTestInChild;
using zelmar::testsupport::SecretService;

TEST(Keychain, SavesLoadsAndClearsAnItem) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kRunning);
  const KeychainItem item{"Zelmar:test", "current"};
  const KeychainItem other{"Zelmar:test", "someone else"};
  Result<std::optional<std::string>> none = KeychainLoad(item);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);

  // The item is saved twice with the other account's save in between, so the later load shows both
  // that a second save replaces the first and that quotes and non-ASCII bytes survive.
  for (const auto& [target, secret] : {std::pair{item, "first"}, std::pair{other, "theirs"},
                                       std::pair{item, "second \"quoted\" \xe2\x9c\x93"}}) {
    Error err = KeychainSave(target, "label", secret);
    ASSERT_FALSE(err) << err.Message();
  }
  Result<std::optional<std::string>> got = KeychainLoad(item);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "second \"quoted\" \xe2\x9c\x93");

  EXPECT_FALSE(KeychainClear(item));
  got = KeychainLoad(item);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  EXPECT_FALSE(KeychainClear(item));  // nothing left is still success

  // Both items share the service and differ only in account, so a clear that matched on the
  // service alone would have removed this one too.
  got = KeychainLoad(other);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "theirs");
}

TEST(Keychain, WithoutASecretServiceEveryCallSaysSo) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kAbsent);
  const KeychainItem item{"Zelmar:test", "current"};
  Result<std::optional<std::string>> got = KeychainLoad(item);
  // An absent service must not look like an empty optional, which means "no such item".
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrKeychainUnavailable())) << got.error().Message();
  Error err = KeychainSave(item, "label", "secret");
  EXPECT_TRUE(Is(err, ErrKeychainUnavailable())) << err.Message();
  err = KeychainClear(item);
  EXPECT_TRUE(Is(err, ErrKeychainUnavailable())) << err.Message();
}

}  // namespace
}  // namespace zelmar::platform
