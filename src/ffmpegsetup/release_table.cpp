// The built-in release table. Digests, sizes and the archive base URL are
// build settings (the application passes its own as a ReleaseTable); an
// entry without a digest has no download.
#include <array>
#include <string_view>

#include "ffmpegsetup/toolchain.h"

#ifndef ZELMAR_FFMPEG_ARCHIVE_BASE_URL
// This and the settings below take effect only where the build has not defined the macro already.
// Text settings must be given as quoted string literals, sizes as plain integers.
#define ZELMAR_FFMPEG_ARCHIVE_BASE_URL "http://127.0.0.1:8787/ffmpeg/"
#endif
#ifndef ZELMAR_FFMPEG_SHA256_DARWIN_ARM64
#define ZELMAR_FFMPEG_SHA256_DARWIN_ARM64 ""
#endif
#ifndef ZELMAR_FFMPEG_SIZE_DARWIN_ARM64
#define ZELMAR_FFMPEG_SIZE_DARWIN_ARM64 0
#endif
#ifndef ZELMAR_FFMPEG_SHA256_WINDOWS_AMD64
#define ZELMAR_FFMPEG_SHA256_WINDOWS_AMD64 ""
#endif
#ifndef ZELMAR_FFMPEG_SIZE_WINDOWS_AMD64
#define ZELMAR_FFMPEG_SIZE_WINDOWS_AMD64 0
#endif
#ifndef ZELMAR_FFMPEG_SHA256_LINUX_AMD64
#define ZELMAR_FFMPEG_SHA256_LINUX_AMD64 ""
#endif
#ifndef ZELMAR_FFMPEG_SIZE_LINUX_AMD64
#define ZELMAR_FFMPEG_SIZE_LINUX_AMD64 0
#endif
#ifndef ZELMAR_FFMPEG_SHA256_LINUX_ARM64
#define ZELMAR_FFMPEG_SHA256_LINUX_ARM64 ""
#endif
#ifndef ZELMAR_FFMPEG_SIZE_LINUX_ARM64
#define ZELMAR_FFMPEG_SIZE_LINUX_ARM64 0
#endif

namespace zelmar::ffmpegsetup {

namespace {

// The fixed columns of the release table.
struct tableEntry {
  // Views onto string literals, which last for the whole run; ReleaseIn copies them into strings.
  std::string_view key;
  std::string_view version;
  std::string_view os;
  std::string_view arch;
};

constexpr std::string_view kManagedVersion = "9.0.2";

// Keys use the caller's platform names, while the os and arch columns hold the release's own:
// "linux/amd64" becomes "linux" and "x64". A key must be spelled the same in the digest list, or
// the two never join.
constexpr std::array<tableEntry, 4> kReleaseTable = {{
    {"darwin/arm64", kManagedVersion, "osx", "arm64"},
    {"windows/amd64", kManagedVersion, "windows", "x64"},
    {"linux/amd64", kManagedVersion, "linux", "x64"},
    {"linux/arm64", kManagedVersion, "linux", "arm64"},
}};

const ReleaseTable& compiledTable() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const ReleaseTable table{
      .BaseURL = ZELMAR_FFMPEG_ARCHIVE_BASE_URL,
      .Digests = {
          {"darwin/arm64", ZELMAR_FFMPEG_SHA256_DARWIN_ARM64, ZELMAR_FFMPEG_SIZE_DARWIN_ARM64},
          {"windows/amd64", ZELMAR_FFMPEG_SHA256_WINDOWS_AMD64, ZELMAR_FFMPEG_SIZE_WINDOWS_AMD64},
          {"linux/amd64", ZELMAR_FFMPEG_SHA256_LINUX_AMD64, ZELMAR_FFMPEG_SIZE_LINUX_AMD64},
          {"linux/arm64", ZELMAR_FFMPEG_SHA256_LINUX_ARM64, ZELMAR_FFMPEG_SIZE_LINUX_ARM64},
      }};
  return table;
}

}  // namespace

std::string_view Release::ArchiveBaseURL() {
  return ZELMAR_FFMPEG_ARCHIVE_BASE_URL;
}

// Joins the fixed columns with the digests of the given table by key. Version and names come from
// the former; digest, size and base URL from the latter.
Result<Release> ReleaseIn(const ReleaseTable& table, std::string_view goos,
                          std::string_view goarch) {
  std::string key = std::string(goos) + "/" + std::string(goarch);
  for (const tableEntry& e : kReleaseTable) {
    if (e.key != key) continue;
    for (const ReleaseDigest& d : table.Digests) {
      // An entry with no digest is passed over, not treated as final, so a later entry with the
      // same key can still match.
      if (d.Key != key || d.SHA256.empty()) continue;
      return Release{.Version = std::string(e.version),
                     .OS = std::string(e.os),
                     .Arch = std::string(e.arch),
                     .SHA256 = d.SHA256,
                     .Size = d.Size,
                     .BaseURL = table.BaseURL};
    }
  }
  // Reached both for an unknown platform and for a known one without a digest; the caller gets the
  // same error.
  return Fail(Errorf("%w: %s/%s", ErrNoDownload(), goos, goarch));
}

Result<Release> ReleaseFor(std::string_view goos, std::string_view goarch) {
  return ReleaseIn(compiledTable(), goos, goarch);
}

}  // namespace zelmar::ffmpegsetup
