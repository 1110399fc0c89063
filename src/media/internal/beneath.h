// Opening a file below a folder in one walk that cannot be led out of it.
//
// Each element is opened with O_NOFOLLOW relative to the descriptor of the
// folder before it; a symbolic link is read and its target walked the same
// way (a relative target from the link's folder, an absolute one from the
// root when it names a place below the root's real path), and ".." never
// climbs above the root. The regular file at the end is opened from its
// folder's descriptor and must be the very file the walk saw.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "media/internal/unique_fd.h"

namespace zelmar::media::internal {

enum class OpenFailure {
  kResolve,     // missing, escaping, a loop, a file used as a folder
  kNotRegular,  // the end is a folder, a device, a pipe, a socket
  kOpen,        // the file itself could not be opened
};

struct Opened {
  UniqueFd fd;
  struct stat st {};
};

struct OpenError {
  OpenFailure kind;
  Error err;
};

// "media: path escapes root"
const Error& ErrEscapesRoot();

std::expected<Opened, OpenError> OpenBeneath(const std::string& root, std::string_view rel);

}  // namespace zelmar::media::internal
