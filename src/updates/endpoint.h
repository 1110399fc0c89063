// The release endpoint as the engine reads it: the manifest at
// /update/manifest.json on the service origin, one member per channel:
//
//   {"stable": {"version": "1.4.0", "name": "...", "notes": "...",
//               "publishedAt": "2025-05-01T12:00:00Z",
//               "artifacts": [{"platform": "linux", "arch": "amd64",
//                              "url": "zelmar-1.4.0-linux-amd64",
//                              "filename": "zelmar", "filetype": "executable",
//                              "size": 123456, "sha256": "<64 hex digits>"}]}}
//
// An artifact URL may be relative to the manifest. A channel member that is
// missing, a version that is not newer, or no artifact for this system is
// "no release".
//
// Thread safety: Check and Download may run on any thread, one at a time
// per provider or not; the provider holds no mutable state.
#pragma once

#include <memory>
#include <string>

#include "updates/fetch.h"
#include "updates/release.h"

namespace zelmar::updates {

// The largest manifest read.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

class EndpointProvider final : public ReleaseProvider {
 public:
  EndpointProvider(std::string manifestURL, std::string channel,
                   std::shared_ptr<const Fetcher> client);

  std::string Name() const override { return "zelmar-endpoint"; }
  Result<std::optional<Release>> Check(const Context& ctx, const CheckRequest& request) override;
  // Progress is reported at most every 100 ms, and once at the end.
  Error Download(const Context& ctx, const Release& release, const ByteWriter& dst,
                 const ProgressFunc& progress) override;

 private:
  std::string manifestURL_;
  std::string channel_;
  std::shared_ptr<const Fetcher> client_;
};

}  // namespace zelmar::updates
