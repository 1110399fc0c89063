// The values of one build configuration, from the compile definitions that
// src/app/CMakeLists.txt gives this file. The FFmpeg archive sizes and
// digests come from a generated header when the build packs the archives
// itself.
#include "app/build_settings.h"

#ifdef ZELMAR_FFMPEG_RELEASE_HEADER
#include ZELMAR_FFMPEG_RELEASE_HEADER
#endif

#ifndef ZELMAR_FFMPEG_SHA256_DARWIN_ARM64
#define ZELMAR_FFMPEG_SHA256_DARWIN_ARM64 ""
#define ZELMAR_FFMPEG_SIZE_DARWIN_ARM64 0
#endif
#ifndef ZELMAR_FFMPEG_SHA256_WINDOWS_AMD64
#define ZELMAR_FFMPEG_SHA256_WINDOWS_AMD64 ""
#define ZELMAR_FFMPEG_SIZE_WINDOWS_AMD64 0
#endif
#ifndef ZELMAR_FFMPEG_SHA256_LINUX_AMD64
#define ZELMAR_FFMPEG_SHA256_LINUX_AMD64 ""
#define ZELMAR_FFMPEG_SIZE_LINUX_AMD64 0
#endif
#ifndef ZELMAR_FFMPEG_SHA256_LINUX_ARM64
#define ZELMAR_FFMPEG_SHA256_LINUX_ARM64 ""
#define ZELMAR_FFMPEG_SIZE_LINUX_ARM64 0
#endif

namespace zelmar::app {

const BuildSettings& Build() {
  static constexpr BuildSettings kSettings{
      .Version = ZELMAR_BUILD_VERSION,
      .ServiceOrigin = ZELMAR_BUILD_SERVICE_ORIGIN,
      .InsecureLocal = ZELMAR_BUILD_INSECURE_LOCAL,
      .FFmpegArchiveBaseURL = ZELMAR_BUILD_FFMPEG_ARCHIVE_BASE_URL,
      .FFmpegArchives = {{
          {"darwin/arm64", ZELMAR_FFMPEG_SHA256_DARWIN_ARM64, ZELMAR_FFMPEG_SIZE_DARWIN_ARM64},
          {"windows/amd64", ZELMAR_FFMPEG_SHA256_WINDOWS_AMD64, ZELMAR_FFMPEG_SIZE_WINDOWS_AMD64},
          {"linux/amd64", ZELMAR_FFMPEG_SHA256_LINUX_AMD64, ZELMAR_FFMPEG_SIZE_LINUX_AMD64},
          {"linux/arm64", ZELMAR_FFMPEG_SHA256_LINUX_ARM64, ZELMAR_FFMPEG_SIZE_LINUX_ARM64},
      }},
      .TrustedCAFile = ZELMAR_BUILD_TRUSTED_CA_FILE,
  };
  return kSettings;
}

}  // namespace zelmar::app
