// The credentials store of machines without a Secret Service (a login node,
// a container): a file that holds the Login record as JSON, readable and
// writable by its owner only. It is used only when named (zelmar-cli
// --credentials FILE, or ZELMAR_CREDENTIALS_FILE for both programs); the
// password is never taken from the command line.
//
// A file that others may read or write, that another user owns, or that is
// not a regular file (a symbolic link included) is refused with the reason,
// before anything in it is read.
//
// Thread safety: any thread; calls are not serialised against each other
// (Sessions makes them one at a time).
#pragma once

#include <string>

#include "apiclient/sessions.h"

namespace zelmar::apiclient {

// The environment variable that names the file.
inline constexpr const char* kCredentialsFileVariable = "ZELMAR_CREDENTIALS_FILE";

// What every refusal of the file wraps: "credentials file".
const Error& ErrCredentialsFile();

class CredentialsFile : public Credentials {
 public:
  explicit CredentialsFile(std::string path) : Path(std::move(path)) {}

  // A missing file holds nothing.
  Result<wire::Login> Load(const Context& ctx) override;
  // Replaces the file at once (a new file of mode 0600 renamed over it).
  Error Save(const Context& ctx, const wire::Login& login) override;
  // Removes the file; a missing one is success.
  Error Clear(const Context& ctx) override;

  const std::string Path;
};

}  // namespace zelmar::apiclient
