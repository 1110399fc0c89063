/*
 * Shows a file in the file manager by running child programs and waiting for their result.
 * RevealInFinder makes the path absolute, checks that it exists and passes its FileURI to the
 * D-Bus call. Only when Run reports an error for that call does it open the containing folder
 * instead, without selecting the file.
 */
#include "system/reveal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logger.h"
#include "platform/process.h"
#include "system/paths.h"

namespace zelmar::system {
namespace {

// The D-Bus call may wait for a file manager to start; it does not get
// longer than this.
constexpr int kShowItemsTimeoutSeconds = 5;

// A program that cannot be run and one that ends without success both give an error; an empty
// Error means success, and the caller chooses its fallback by that.
Error Run(const std::string& program, std::vector<std::string> args) {
  Result<platform::ProcessOutput> out =
      platform::RunProcessOutput(Context::Background(), {.Path = program, .Args = std::move(args)});
  if (!out) return out.error();
  if (!out->Status.Success()) return Errorf("system: %s: %s", program, out->Status.String());
  return {};
}

}  // namespace

// Works byte by byte: a space, 0x20, becomes "%20", and a two-byte UTF-8 character becomes two
// escapes. The unsigned type keeps c >> 4 within 0 to 15, the range of kHex.
std::string FileURI(const std::string& absPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absPath) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error RevealInFinder(const std::string& path, const RevealOptions& options) {
  if (path.empty()) return Error::New("system: reveal requires a path");
  logging::Info("system: reveal", {{"path", path}});
  // Cleaning also removes a trailing "/", so that for "/a/b/" the folder found below is "/a" and
  // not "/a/b".
  std::string abs = CleanPath(path);
  // Absolute, so that no program reads the path as an option.
  if (!abs.starts_with('/')) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
      return Errorf("system: reveal: %w", Error::FromErrno("getwd", "", errno));
    abs = CleanPath(std::string(cwd) + "/" + abs);
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link whose target is gone can still be shown.
  if (::lstat(abs.c_str(), &st) != 0) {
    return Errorf("system: reveal: %w", Error::FromErrno("stat", abs, errno));
  }
  // The URI stands between single quotes in the array argument. FileURI writes an apostrophe as
  // "%27", so a file name cannot end the quoted text early.
  Error dbus =
      Run(options.GDBus,
          {"call", "--session", "--timeout", std::to_string(kShowItemsTimeoutSeconds), "--dest",
           "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
           "--method", "org.freedesktop.FileManager1.ShowItems", "['" + FileURI(abs) + "']", "''"});
  if (!dbus) return {};
  // For "/clip.mp4" the last slash is at 0, which leaves empty text, so the root is put back.
  std::string folder = abs.substr(0, abs.rfind('/'));
  if (folder.empty()) folder.push_back('/');
  if (Error err = Run(options.Opener, {folder})) return Errorf("system: reveal: %w", err);
  return {};
}

}  // namespace zelmar::system
