// Text rules of the store: white space and absolute paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::store::internal {

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Non-empty, beginning with "/", without a NUL character.
bool IsAbsolutePath(std::string_view p);

// `p` made absolute against the working folder and cleaned lexically.
Result<std::string> CleanPath(std::string_view p);

}  // namespace zelmar::store::internal
