// The pieces of discovery that tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/model.h"

namespace zelmar::ffmpegsetup::internal {

// A ready status of the pair found in `source` ("managed", "bundled", "path").
model::ToolchainStatus readyStatus(std::string ffmpegPath, std::string ffprobePath,
                                   std::string version, std::string_view source);
// A not-ready status that only says why.
model::ToolchainStatus notReady(std::string reason);

// True only when `path` itself (links not followed) is a regular file with
// more than zero bytes.
bool regularFile(const std::string& path);

// The ffmpeg and ffprobe paths in `dir` when both pass regularFile; the
// names carry ".exe" when goos is "windows".
std::optional<std::pair<std::string, std::string>> pairIn(std::string_view dir,
                                                          std::string_view goos);

// "path:mtime:size" with the modification time in RFC 3339 (links
// followed); the path alone when the file cannot be read.
std::string fileIdentity(const std::string& path);

// The word after the first "version" field of the banner's first line.
// Error: "version banner missing".
Result<std::string> parseVersionBanner(std::string_view output);

// Whether any white-space-separated field of the filter list is "ass".
bool hasAssFilter(std::string_view output);

// Runs `exe` with `args` within kProbeTimeLimit of `ctx`, standard output
// and standard error together. Errors: the time-limited token's error when
// it ended; else the start failure or "exit status N".
Result<std::string> runOutput(const Context& ctx, const std::string& exe,
                              const std::vector<std::string>& args);

// The most combined output kept from one tool run; the rest is read and dropped.
inline constexpr size_t kMaxToolOutputBytes = 4 << 20;

}  // namespace zelmar::ffmpegsetup::internal
