#include "apiclient/keyring.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logger.h"
#include "platform/keychain.h"

namespace zelmar::apiclient {

namespace {

platform::KeychainItem itemFor(const std::string& origin) {
  return {.Service = "Zelmar:" + origin, .Account = "current"};
}

// Overwrites a text that held a password before its memory is released.
void wipe(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<wire::Login> Keyring::Load(const Context& ctx) {
  Result<std::optional<std::string>> secret = platform::KeychainLoad(ctx, itemFor(Origin));
  if (!secret) {
    if (Is(secret.error(), platform::ErrKeychainUnavailable())) {
      logging::Info("apiclient: no keychain to restore the login from", {{"err", secret.error()}});
      return wire::Login{};
    }
    return Fail(secret.error());
  }
  wire::Login login;
  if (!*secret) return login;
  Error err = wire::Decode(**secret, login);
  wipe(**secret);
  // The decoder's message names the member, never its content.
  if (err) return Fail(Errorf("apiclient: stored login unreadable: %w", err));
  return login;
}

Error Keyring::Save(const Context& ctx, const wire::Login& login) {
  std::string secret = json::Encode(login);
  Error err =
      platform::KeychainSave(ctx, itemFor(Origin), "Zelmar sign-in (" + Origin + ")", secret);
  wipe(secret);
  return err;
}

Error Keyring::Clear(const Context& ctx) {
  Error err = platform::KeychainClear(ctx, itemFor(Origin));
  // Nothing can be stored where there is no keychain, so nothing is left.
  if (Is(err, platform::ErrKeychainUnavailable())) return {};
  return err;
}

Error RemoveLegacyCredentials(const platform::FolderOptions& options) {
  Result<std::string> config = platform::UserConfigDir(options);
  if (!config) return config.error();
  const std::string path = *config + "/zelmar/credentials.json";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno("remove", path, errno);
  }
  return {};
}

}  // namespace zelmar::apiclient
