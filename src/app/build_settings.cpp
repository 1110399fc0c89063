/*
 * Copies the build settings' string views into owned strings for the FFmpeg download code, and
 * reads the insecure-local flag.
 */
#include "app/build_settings.h"

#include <string>

namespace zelmar::app {

bool InsecureLocalEnabled(const BuildSettings& settings) {
  return settings.InsecureLocal == "true";
}

ffmpegsetup::ReleaseTable FFmpegReleaseTable(const BuildSettings& settings) {
  ffmpegsetup::ReleaseTable table{.BaseURL = std::string(settings.FFmpegArchiveBaseURL)};
  for (const FFmpegArchive& a : settings.FFmpegArchives) {
    // An archive with an empty digest is still added, so table entries match the settings one for
    // one.
    table.Digests.push_back({std::string(a.Key), std::string(a.SHA256), a.Size});
  }
  return table;
}

ffmpegsetup::HTTPClientOptions FFmpegDownloadOptions(const BuildSettings& settings) {
  // An empty path passes through unchanged.
  return {.CAFile = std::string(settings.TrustedCAFile),
          .AllowLoopbackHTTP = InsecureLocalEnabled(settings)};
}

}  // namespace zelmar::app
