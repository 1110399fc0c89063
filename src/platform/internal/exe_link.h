// Reading the executable link of a process, apart from /proc/self so that
// tests can read another process's.
#pragma once

#include <string>

#include "base/error.h"

namespace zelmar::platform::internal {

// The target of a /proc/<pid>/exe link, without the " (deleted)" mark the
// kernel adds once the file has been removed or replaced.
Result<std::string> ReadExeLink(const std::string& link);

}  // namespace zelmar::platform::internal
