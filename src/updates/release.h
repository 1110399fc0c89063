// The release record that the updater engine produces and the update cache
// stores, the check request, and the release-provider interface through
// which the engine reaches a source of releases.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/time.h"

namespace zelmar::updates {

// The metadata member holding the artifact's download URL.
inline constexpr std::string_view kArtifactURLKey = "endpoint.artifact.url";

struct Artifact {
  std::string Filename;
  std::string Filetype;
  int64_t Size = 0;  // bytes; 0 when not declared
  std::string Platform;
  std::string Arch;

  bool operator==(const Artifact&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::tuple{
        F("filename", &Artifact::Filename), F("filetype", &Artifact::Filetype, Omit::kEmpty),
        F("size", &Artifact::Size, Omit::kEmpty), F("platform", &Artifact::Platform, Omit::kEmpty),
        F("arch", &Artifact::Arch, Omit::kEmpty)};
  }
};

struct Verification {
  std::string DigestAlgo;
  std::string Digest;  // the digest's bytes as standard Base64
  std::string SignatureAlgo;
  std::string Signature;  // Base64

  bool operator==(const Verification&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::tuple{F("digestAlgo", &Verification::DigestAlgo, Omit::kEmpty),
                      F("digest", &Verification::Digest, Omit::kEmpty),
                      F("signatureAlgo", &Verification::SignatureAlgo, Omit::kEmpty),
                      F("signature", &Verification::Signature, Omit::kEmpty)};
  }
};

struct Release {
  std::string Version;
  std::string Channel;
  std::string Name;
  std::string Notes;
  Time PublishedAt;
  updates::Artifact Artifact;
  std::optional<updates::Verification> Verification;
  std::map<std::string, json::RawJSON> Metadata;
  std::string Provider;

  bool operator==(const Release&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    using json::Omit;
    return std::tuple{F("version", &Release::Version),
                      F("channel", &Release::Channel, Omit::kEmpty),
                      F("name", &Release::Name, Omit::kEmpty),
                      F("notes", &Release::Notes, Omit::kEmpty),
                      F("publishedAt", &Release::PublishedAt),
                      F("artifact", &Release::Artifact),
                      F("verification", &Release::Verification, Omit::kEmpty),
                      F("metadata", &Release::Metadata, Omit::kEmpty),
                      F("provider", &Release::Provider, Omit::kEmpty)};
  }

  // The metadata's artifact URL when it is text, else empty.
  std::string ArtifactURL() const;
};

// The release's SHA-256 digest (32 bytes); none when it carries no
// verification, another algorithm, or a digest of another length.
std::optional<std::string> DigestOf(const Release& release);

// What the engine asks a provider about: the running version and the words
// of this system ("1.3.0", "linux", "amd64").
struct CheckRequest {
  std::string CurrentVersion;
  std::string Platform;
  std::string Arch;
};

// The platform and architecture words of this build.
std::string_view HostPlatform();
std::string_view HostArch();

// A download's progress; Rate (bytes per second) and Provider are
// informative only.
struct DownloadProgress {
  int64_t Written = 0;
  int64_t Total = 0;  // 0 when unknown
  double Rate = 0;
  std::string Provider = {};
};
using ProgressFunc = std::function<void(const DownloadProgress&)>;

// Receives the artifact's bytes in order; an error stops the download,
// which then fails with it.
using ByteWriter = std::function<Error(std::string_view chunk)>;

// A source of releases, as the engine sees it.
class ReleaseProvider {
 public:
  virtual ~ReleaseProvider() = default;
  virtual std::string Name() const = 0;
  // A release newer than the request's version, or none.
  virtual Result<std::optional<Release>> Check(const Context& ctx, const CheckRequest& request) = 0;
  // Writes the artifact of `release` to `dst`; progress may be empty.
  virtual Error Download(const Context& ctx, const Release& release, const ByteWriter& dst,
                         const ProgressFunc& progress) = 0;
};

}  // namespace zelmar::updates
