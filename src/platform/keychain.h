// One generic password item per service and account in the user's keychain:
// the Secret Service (gnome-keyring, KWallet) reached through libsecret,
// with a schema of two text attributes, "service" and "account".
//
// A system without a running Secret Service is an ordinary condition, told
// apart by ErrKeychainUnavailable().
//
// Thread safety: every function may be called from any thread; each call
// blocks on the session bus until it is answered or `ctx` ends. A call
// given up on dismisses the prompt it had opened (an unlock, a new
// keyring's password) and fails with the context's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::platform {

struct KeychainItem {
  std::string Service;
  std::string Account;
};

// "keychain: secret service unavailable": no session bus, or nothing on it
// that offers the Secret Service.
const Error& ErrKeychainUnavailable();

// The item's secret, or nothing when there is no such item.
Result<std::optional<std::string>> KeychainLoad(const Context& ctx, const KeychainItem& item);

// Stores `secret` as the item's secret (in the default collection, under
// `label`), replacing an earlier one.
Error KeychainSave(const Context& ctx, const KeychainItem& item, std::string_view label,
                   std::string_view secret);

// Deletes the item; a missing item is success.
Error KeychainClear(const Context& ctx, const KeychainItem& item);

}  // namespace zelmar::platform
