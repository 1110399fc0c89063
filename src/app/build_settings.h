// Settings fixed when the application is built (CMake cache variables).
// Each executable links the values of its own configuration (build_values.cpp
// compiled with them), so a second configuration of the same application is
// one more small object and a link.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ffmpegsetup/toolchain.h"

namespace zelmar::app {

// The size and digest of one FFmpeg archive of the release table; an empty
// digest offers no download.
struct FFmpegArchive {
  std::string_view Key;  // "linux/amd64"
  std::string_view SHA256;
  int64_t Size = 0;
};

struct BuildSettings {
  std::string_view Version;               // "1.3.0"
  std::string_view ServiceOrigin;         // base of every remote request
  std::string_view InsecureLocal;         // only the exact text "true" enables it
  std::string_view FFmpegArchiveBaseURL;  // ends with "/"
  std::array<FFmpegArchive, 4> FFmpegArchives;
  // A PEM file of the only certificate authorities that the service, the
  // release host and the update downloads are trusted by; empty trusts the
  // system's. Set only in test configurations.
  std::string_view TrustedCAFile;
};

// This executable's settings.
const BuildSettings& Build();

// Whether the insecure-local flag is on.
bool InsecureLocalEnabled(const BuildSettings& settings);

// The managed FFmpeg downloads of these settings. Plain http is spoken only
// with the insecure-local flag, and then only to a loopback host.
ffmpegsetup::ReleaseTable FFmpegReleaseTable(const BuildSettings& settings);
ffmpegsetup::HTTPClientOptions FFmpegDownloadOptions(const BuildSettings& settings);

}  // namespace zelmar::app
