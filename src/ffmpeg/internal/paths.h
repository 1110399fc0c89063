#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zelmar::ffmpeg::internal {

// A media path in a form FFmpeg and ffprobe cannot read as an option or a
// protocol: absolute, against our working folder. Empty stays empty; a path
// that cannot be resolved is kept as it is.
inline std::string absoluteMediaPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::string(path);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  return ec ? std::string(path) : abs.lexically_normal().string();
}

}  // namespace zelmar::ffmpeg::internal
