/*
 * Works out the user's home, configuration, Documents and Desktop folders, and finds executables
 * along a search path. The folder lookups take FolderOptions, whose Env can stand in for the
 * process environment. UserDir asks an outside program first and, when that gives no usable path,
 * reads user-dirs.dirs from the folder UserConfigDir names, which in turn falls back on HomeDir.
 * LookPath hands $PATH to LookPathIn, which returns the first candidate that passes one shared
 * file check.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/defer.h"
#include "platform/internal/exe_link.h"
#include "platform/process.h"

namespace zelmar::platform {

namespace {

// xdg-user-dir prints one path; more than this is not a path.
constexpr size_t kMaxUserDirOutput = 64 * 1024;

// An Env list replaces the process environment wholly, with no fallback to getenv. The first
// matching entry wins, and "HOME=" gives an empty string, which callers can tell from an unset
// name. The '=' must come right after the name, so HOME does not match "HOMEDIR=/x".
std::optional<std::string> lookupEnv(const FolderOptions& options, std::string_view name) {
  if (!options.Env) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
  for (const std::string& entry : *options.Env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Adds no second slash: "/home/ada/" and ".config" give "/home/ada/.config". An empty `dir` would
// give "/name", so LookPathIn passes "." instead.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Error when `path` is not a regular file (links followed) we may execute.
Error checkExecutable(std::string_view name, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("exec: %q: %w", name, Error::FromErrno("stat", path, errno));
  }
  // Folders usually carry execute bits too, so the access check alone would let them through.
  // AT_EACCESS tests the effective user and group, the ones exec goes by.
  if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return Errorf("exec: %q: %w", name, ErrPermission());
  }
  return Error();
}

std::string askXdgUserDir(const Context& ctx, std::string_view word, const FolderOptions& options) {
  auto [lookupCtx, cancel] = WithTimeout(ctx, kUserDirLookupLimit);
  Defer stopTimer([&cancel] { cancel(); });
  ProcessSpec cmd{options.XdgUserDir, {std::string(word)}, "", options.Env};
  std::string out;
  bool overflow = false;
  Result<ExitStatus> status = RunProcess(lookupCtx, cmd,
                                         [&](std::string_view chunk) {
                                           // An oversized chunk is dropped while output keeps
                                           // being accepted; later chunks may still fit, so the
                                           // flag, not the text, decides.
                                           if (out.size() + chunk.size() > kMaxUserDirOutput) {
                                             overflow = true;
                                             return;
                                           }
                                           out.append(chunk);
                                         },
                                         {});
  if (!status || !status->Success() || overflow) return "";
  std::string_view path = trimSpace(out);
  // After trimming, a line feed can only sit between two pieces of text. The length 2 is spelled
  // out because a view built from the literal alone would stop before the NUL.
  if (!path.starts_with('/') || path.find_first_of(std::string_view("\n\0", 2)) != path.npos) {
    return "";
  }
  return std::string(path);
}

// The value of a shell assignment as user-dirs.dirs writes it:
// "text" with \" \\ \$ \` escapes, or a bare word. False when malformed.
bool assignedValue(std::string_view raw, std::string& value) {
  value.clear();
  if (!raw.starts_with('"')) {
    value = raw.substr(0, raw.find_first_of(" \t#"));
    return true;
  }
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') return true;
    // A backslash before other characters stays: \n in the file remains two characters, while \$
    // becomes a plain $.
    if (c == '\\' && i + 1 < raw.size() &&
        std::string_view("\"\\$`").find(raw[i + 1]) != raw.npos) {
      c = raw[++i];
    }
    value += c;
  }
  return false;  // no closing quote
}

std::string fromUserDirsFile(std::string_view key, const FolderOptions& options) {
  Result<std::string> configDir = UserConfigDir(options);
  if (!configDir) return "";
  std::ifstream in(joinPath(*configDir, "user-dirs.dirs"));
  if (!in) return "";
  std::string found;
  std::string line;
  std::string value;
  while (std::getline(in, line)) {
    std::string_view rest = trimSpace(line);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    // Passes over longer names such as XDG_DOCUMENTS_DIRS, and "KEY =", which is no assignment in
    // a shell.
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    // A malformed line leaves an earlier value standing, unlike a relative path below, which
    // clears it.
    if (!assignedValue(rest, value)) continue;
    // As when the file is sourced: the last assignment counts.
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      Result<std::string> home = HomeDir(options);
      if (!home) {
        found.clear();
        continue;
      }
      std::string_view homeDir = *home;
      while (homeDir.size() > 1 && homeDir.ends_with('/')) homeDir.remove_suffix(1);
      // "$HOME" is five characters, so "$HOME/Docs" with home "/home/ada" gives "/home/ada/Docs";
      // for "$HOME" alone substr(5) is empty.
      found = std::string(homeDir) + value.substr(5);
    } else if (value.starts_with('/')) {
      found = value;
    } else {
      found.clear();
    }
  }
  return found;
}

}  // namespace

namespace internal {

Result<std::string> ReadExeLink(const std::string& link) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Error::FromErrno("readlink", link, errno));
    // readlink cuts a long target without an error, so a full buffer may hold a cut one. A
    // 256-byte result is read again with 512 bytes.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

}  // namespace internal

Result<std::string> HomeDir(const FolderOptions& options) {
  std::optional<std::string> home = lookupEnv(options, "HOME");
  if (!home || home->empty()) return Fail(Error::New("platform: $HOME is not set"));
  if (!home->starts_with('/')) {
    return Fail(Errorf("platform: $HOME is not an absolute path: %q", *home));
  }
  return *home;
}

Result<std::string> UserConfigDir(const FolderOptions& options) {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG rules ask.
  std::optional<std::string> config = lookupEnv(options, "XDG_CONFIG_HOME");
  if (config && config->starts_with('/')) return *config;
  Result<std::string> home = HomeDir(options);
  if (!home) {
    return Fail(Error::New("platform: neither $XDG_CONFIG_HOME nor $HOME is an absolute path"));
  }
  return joinPath(*home, ".config");
}

Result<std::string> ExecutablePath() {
  return internal::ReadExeLink("/proc/self/exe");
}

const Error& ErrExecutableNotFound() {
  static const Error err = Error::Wrapping("executable file not found in $PATH", {ErrNotExist()});
  return err;
}

Result<std::string> LookPath(std::string_view name) {
  const char* searchPath = std::getenv("PATH");
  return LookPathIn(name, searchPath ? searchPath : "");
}

Result<std::string> LookPathIn(std::string_view name, std::string_view searchPath) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (Error err = checkExecutable(name, path)) return Fail(err);
    return path;
  }
  // An empty path must not enter the loop, which would read it as one empty entry and search the
  // working folder. An empty name would turn into the folder itself.
  if (!name.empty() && !searchPath.empty()) {
    for (;;) {
      size_t colon = searchPath.find(':');
      std::string_view dir = searchPath.substr(0, colon);
      std::string candidate = joinPath(dir.empty() ? "." : dir, name);
      // The reason for passing over a candidate is dropped, so a file without execute bits ends as
      // not found. "/a::/b" tries /a, then ".", then /b.
      if (!checkExecutable(name, candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      searchPath.remove_prefix(colon + 1);
    }
  }
  return Fail(Errorf("exec: %q: %w", name, ErrExecutableNotFound()));
}

std::string UserDir(const Context& ctx, UserDirKind kind, const FolderOptions& options) {
  bool documents = kind == UserDirKind::kDocuments;
  std::string path = askXdgUserDir(ctx, documents ? "DOCUMENTS" : "DESKTOP", options);
  if (!path.empty()) return path;
  return fromUserDirsFile(documents ? "XDG_DOCUMENTS_DIR" : "XDG_DESKTOP_DIR", options);
}

}  // namespace zelmar::platform
