// The steps of the managed installation that work on files: verifying the
// downloaded archive, extracting the pair under strict rules, moving it into
// place and clearing leftovers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ffmpegsetup/toolchain.h"

namespace zelmar::ffmpegsetup::internal {

// Checks the measurement "<hex digest>:<byte count>" against the release:
// the size first, then the digest without regard to letter case. Every
// failure wraps ErrChecksumMismatch.
Error verifyArchive(const std::string& archivePath, const Release& release,
                    std::string_view measurement);

// Extracts exactly ffmpeg and ffprobe (".exe" on windows) from the zip into
// `destDir`. The archive is refused as a whole, before anything is written,
// when any entry is not a bare file name, is a link or a folder, or a wanted
// name repeats or is missing. Each tool may expand to kMaxExecutableBytes,
// by its declared size and by the bytes actually inflated.
Error extractPair(const std::string& archivePath, const std::string& destDir,
                  std::string_view goos);

// Renames `src` to `dst`, moving an existing `dst` aside to
// "<dst>.old-<unix nanoseconds>" first and removing it afterwards; the old
// folder is put back when the second rename fails.
Error promoteDir(const std::string& src, const std::string& dst);

// Removes every ".staging-" folder directly inside `dir`.
void removeStaleStaging(const std::string& dir);

}  // namespace zelmar::ffmpegsetup::internal
