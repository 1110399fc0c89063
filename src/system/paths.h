// Path rules shared by the media handler and the system operations: how a
// local path becomes a path below the media root and back, lexically.
//
// Thread safety: the functions hold no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelmar::system {

// The elements between the slashes of `path`, empty ones left out (so a
// leading, trailing or doubled "/" gives none); "." and ".." are kept.
std::vector<std::string_view> PathElements(std::string_view path);

// The shortest lexically equal form of `path`: one "/" between elements, no
// "." elements, ".." resolved against the element before it (and dropped at
// the root), no trailing "/"; "." for an empty result.
std::string CleanPath(std::string_view path);

// `target` relative to `base`, lexically: both absolute or both relative;
// an error when one is absolute and the other not, or when base holds ".."
// elements that cannot be undone.
Result<std::string> RelativePath(std::string_view base, std::string_view target);

// The cleaned absolute form of `path`, relative paths taken from the
// working folder.
Result<std::string> AbsPath(std::string_view path);

// The path relative to `root`, or the cleaned path itself when it is not
// below the root (a relative path therefore comes back unchanged); empty for
// a blank path.
std::string MediaPath(std::string_view root, std::string_view path);

// The absolute path for a relative path taken from a URL, or
// The file name's extension from its last ".", in lower case (".mp4"), or
// empty when the name has none.
std::string LowerExtension(std::string_view path);

// "system: media path escapes the media root" for a blank root, an empty or
// absolute path, a ".." element (backslashes count as separators) or a
// result outside the root.
Result<std::string> MediaPathToAbs(std::string_view root, std::string_view rel);

// "system: media path escapes the media root"
const Error& ErrMediaPathEscapes();

}  // namespace zelmar::system
