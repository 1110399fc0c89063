/*
 * Loads, saves and removes one sign-in record kept as JSON in a file. Load checks the descriptor
 * it has opened, not the path, so the file it judges is the file it reads, and it decodes only
 * after the checks pass. Save fills a temporary file and renames it over the old one. Failures are
 * built by refused, so a caller can match them with ErrCredentialsFile.
 */
#include "apiclient/credentials_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/json.h"
#include "platform/files.h"

namespace zelmar::apiclient {

namespace {

// A sign-in record is a few hundred bytes; more is not one.
constexpr size_t kMaxFile = 64 * 1024;

// Zeroes the bytes before clear, since afterwards size() is 0 and nothing would be overwritten.
// explicit_bzero is used because a plain memset of a dying buffer may be optimised away.
void wipe(std::string& s) {
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

Error refused(const std::string& path, std::string_view why) {
  return Errorf("%w %s: %s", ErrCredentialsFile(), path, why);
}

}  // namespace

const Error& ErrCredentialsFile() {
  static const Error err = Error::New("credentials file");
  return err;
}

Result<wire::Login> CredentialsFile::Load(const Context&) {
  // O_NOFOLLOW: a link could lead to a file whose mode says nothing of who
  // can read the secret on the way.
  int fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return wire::Login{};
    if (errno == ELOOP) return Fail(refused(Path, "is a symbolic link; name the file itself"));
    return Fail(refused(Path, Error::FromErrno("open", Path, errno).Message()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Kept because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(refused(Path, Error::FromErrno("stat", Path, e).Message()));
  }
  auto refuse = [&](std::string_view why) {
    ::close(fd);
    return Fail(refused(Path, why));
  };
  // O_NONBLOCK lets the open of a named pipe return at once, so it is turned away here instead of
  // hanging.
  if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  // Tests the group and other bits only: 0644 & 077 is 044 and is refused, 0400 & 077 is 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(
        Sprintf("can be read or written by others (mode %s); make it its owner's "
                "only: chmod 600 %s",
                mode, Path));
  }
  if (static_cast<size_t>(st.st_size) > kMaxFile) return refuse("is too large for a sign-in");
  std::string text;
  // Room for the whole file up front, so that appending does not reallocate and leave copies that
  // wipe cannot reach.
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat; this bounds the text to less than one buffer past the
    // limit.
    if (text.size() > kMaxFile) break;
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(fd);
  wire::Login login;
  Error err = wire::Decode(text, login);
  wipe(text);
  // The decoder's message names the member, never its content.
  if (err) {
    return Fail(
        refused(Path, "is not a sign-in ({\"username\":...,\"password\":...}): " + err.Message()));
  }
  return login;
}

Error CredentialsFile::Save(const Context&, const wire::Login& login) {
  std::string secret = json::Encode(login);
  platform::TempFile file;
  // Created in the target's own folder, because a rename cannot cross file systems.
  Error err = file.Create(platform::DirOf(Path), ".zelmar-credentials-", 0600);
  if (!err) err = file.Write(secret);
  wipe(secret);
  // Synced before the rename, so that a crash does not leave the name on a half-written record.
  if (!err) err = file.Sync();
  if (!err) err = file.RenameTo(Path);
  if (err) return refused(Path, "could not be written: " + err.Message());
  return {};
}

Error CredentialsFile::Clear(const Context&) {
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT) {
    return refused(Path,
                   "could not be removed: " + Error::FromErrno("remove", Path, errno).Message());
  }
  return {};
}

}  // namespace zelmar::apiclient
