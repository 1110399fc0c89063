// The credentials store of the application: one item in the user's
// keychain (service "Zelmar:" + origin, account "current") whose secret is
// the Login record as JSON.
//
// Without a running Secret Service nothing can be stored: Load finds
// nothing, Save fails (so sign-in carries its warning) and Clear has
// nothing to remove.
//
// Thread safety: any thread; each call talks to the keychain in turn.
#pragma once

#include <string>
#include <string_view>

#include "apiclient/sessions.h"
#include "platform/folders.h"

namespace zelmar::apiclient {

class Keyring : public Credentials {
 public:
  explicit Keyring(std::string origin) : Origin(std::move(origin)) {}

  Result<wire::Login> Load(const Context& ctx) override;
  Error Save(const Context& ctx, const wire::Login& login) override;
  Error Clear(const Context& ctx) override;

  const std::string Origin;
};

// Deletes credentials.json from the "zelmar" folder of the user
// configuration folder, where an older build kept the login in plain text.
// A missing file is success.
Error RemoveLegacyCredentials(const platform::FolderOptions& options = {});

}  // namespace zelmar::apiclient
