// The user's folders and the executable search, the Linux way.
//
// Thread safety: every function may be called from any thread. Those that
// read the process environment do so with getenv, so they must not race with
// a setenv elsewhere (the application never calls it after start-up).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelmar::platform {

// Where the folder lookups take their settings from. The defaults read this
// process; tests point them elsewhere.
struct FolderOptions {
  // The environment as "NAME=value" entries, read instead of ours and handed
  // to the xdg-user-dir child; absent reads (and passes on) ours.
  std::optional<std::vector<std::string>> Env = {};
  // The program asked for Documents and Desktop; a bare name is searched on
  // this process's PATH.
  std::string XdgUserDir = "xdg-user-dir";
};

// How long xdg-user-dir may take before the lookup falls back to the file.
inline constexpr std::chrono::seconds kUserDirLookupLimit{3};

// $HOME when it is an absolute path.
Result<std::string> HomeDir(const FolderOptions& options = {});

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; an error
// when neither is usable.
Result<std::string> UserConfigDir(const FolderOptions& options = {});

// This program's executable, links resolved. A file replaced since the start
// (as the updater does) still gives its path, without the " (deleted)" mark.
Result<std::string> ExecutablePath();

// The executable file `name` as a shell would find it: a name with "/" is
// checked as it is; any other name is tried in each folder of $PATH in turn
// (an empty entry is the working folder, an unset or empty PATH has no
// folders). A match is a regular file, links followed, that we may execute.
// A name that is not found matches ErrExecutableNotFound() and ErrNotExist().
Result<std::string> LookPath(std::string_view name);
// The same search over `searchPath`, a list of folders separated by ":".
Result<std::string> LookPathIn(std::string_view name, std::string_view searchPath);

// "executable file not found in $PATH"; also matches ErrNotExist().
const Error& ErrExecutableNotFound();

enum class UserDirKind { kDocuments, kDesktop };

// The user's Documents or Desktop folder: the absolute path that
// `xdg-user-dir DOCUMENTS` (or DESKTOP) prints within kUserDirLookupLimit;
// else the XDG_DOCUMENTS_DIR (or XDG_DESKTOP_DIR) line of user-dirs.dirs in
// the user configuration folder, a leading $HOME expanded; else empty text.
std::string UserDir(const Context& ctx, UserDirKind kind, const FolderOptions& options = {});

}  // namespace zelmar::platform
