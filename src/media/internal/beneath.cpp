/*
 * Walks a path in user space, keeping the elements still to visit in a queue and the folders
 * already entered in a stack of descriptors. A folder is pushed on the stack, ".." pops it, and a
 * link puts the elements of its target back at the front of the queue. A regular file with nothing
 * queued behind it is opened for reading and compared with what the walk saw. Each failure carries
 * a kind, which separates a path that does not resolve from a file that cannot be opened.
 */
#include "media/internal/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "system/paths.h"

namespace zelmar::media::internal {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// Puts the new elements before those already queued, so a link's target is walked before the rest
// of the path: with "c" queued, "a/b" leaves a, b, c. ".." is kept for the loop to handle.
void PushElements(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  for (std::string_view e : system::PathElements(path)) {
    if (e != ".") parts.emplace_back(e);
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::unexpected<OpenError> Failed(OpenFailure kind, Error err) {
  return std::unexpected<OpenError>(OpenError{kind, std::move(err)});
}

}  // namespace

const Error& ErrEscapesRoot() {
  static const Error err = Error::New("media: path escapes root");
  return err;
}

std::expected<Opened, OpenError> OpenBeneath(const std::string& root, std::string_view rel) {
  // The root itself is trusted: its own links are followed.
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return Failed(OpenFailure::kResolve, Error::FromErrno("open", "root", errno));
  char real[PATH_MAX];
  if (!::realpath(root.c_str(), real)) {
    return Failed(OpenFailure::kResolve, Error::FromErrno("realpath", "root", errno));
  }
  const std::string rootReal = real;

  std::vector<UniqueFd> dirs;  // the folders below the root, outermost first
  auto current = [&] { return dirs.empty() ? rootFd.get() : dirs.back().get(); };
  std::deque<std::string> pending;
  PushElements(pending, rel);
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    // Going up drops a descriptor instead of opening ".." on disk, so a folder moved during the
    // walk cannot change where it leads.
    if (name == "..") {
      if (dirs.empty()) return Failed(OpenFailure::kResolve, ErrEscapesRoot());
      dirs.pop_back();
      continue;
    }
    // With O_PATH and O_NOFOLLOW a link yields a descriptor of the link itself, so the type check
    // and the later readlinkat see the same object.
    UniqueFd fd(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Failed(OpenFailure::kResolve, Error::FromErrno("openat", name, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return Failed(OpenFailure::kResolve, Error::FromErrno("fstat", name, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk, so links that point at each other end at the 41st.
      if (++links > kMaxLinks) {
        return Failed(OpenFailure::kResolve, Error::FromErrno("openat", name, ELOOP));
      }
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
      if (n < 0) return Failed(OpenFailure::kResolve, Error::FromErrno("readlink", name, errno));
      // A full buffer may hold a cut-off target, which readlinkat does not report.
      if (n == 0 || n == sizeof target) {
        return Failed(OpenFailure::kResolve, Error::FromErrno("readlink", name, ENOENT));
      }
      std::string_view t(target, static_cast<size_t>(n));
      // The added slash matters: with the root at "/srv/out", "/srv/out/a" passes but
      // "/srv/outer/a" does not.
      if (t.starts_with('/')) {
        // Only a place below the root's real path; it is walked again from
        // the root's descriptor, never from the path text.
        if (t != rootReal && !t.starts_with(rootReal == "/" ? "/" : rootReal + "/")) {
          return Failed(OpenFailure::kResolve, ErrEscapesRoot());
        }
        dirs.clear();
        PushElements(pending, t.substr(rootReal.size()));
      } else {
        // The link was not pushed on the stack, so its own folder is still the current one.
        PushElements(pending, t);
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(std::move(fd));
      continue;
    }
    if (!pending.empty()) {
      return Failed(OpenFailure::kResolve, Error::FromErrno("openat", name, ENOTDIR));
    }
    if (!S_ISREG(st.st_mode)) {
      return Failed(OpenFailure::kNotRegular, Error::New("media: not a regular file"));
    }
    // O_NOFOLLOW and the identity check: what is opened is what was walked.
    Opened out;
    out.fd = UniqueFd(::openat(current(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out.fd) return Failed(OpenFailure::kOpen, Error::FromErrno("open", name, errno));
    if (::fstat(out.fd.get(), &out.st) != 0) {
      return Failed(OpenFailure::kOpen, Error::FromErrno("fstat", name, errno));
    }
    // The walk's descriptor is still open here, so its inode number cannot have been reused by
    // another file.
    if (out.st.st_dev != st.st_dev || out.st.st_ino != st.st_ino || !S_ISREG(out.st.st_mode)) {
      return Failed(OpenFailure::kOpen, Error::New("media: file replaced while opening"));
    }
    return out;
  }
  // Reached when the path is empty or ends on a folder.
  return Failed(OpenFailure::kNotRegular, Error::New("media: not a regular file"));
}

}  // namespace zelmar::media::internal
