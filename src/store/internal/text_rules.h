// Text rules of the store: white space and absolute paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace zelmar::store::internal {

using zelmar::TrimSpace;

// Non-empty, beginning with "/", without a NUL character.
bool IsAbsolutePath(std::string_view p);

// `p` made absolute against the working folder and cleaned lexically.
Result<std::string> CleanPath(std::string_view p);

}  // namespace zelmar::store::internal
