// Test support: a release endpoint on 127.0.0.1 serving a manifest and an
// artifact, and the update stack of one installation over it. Test code only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "testsupport/http_server.h"
#include "testsupport/test_folder.h"
#include "updates/cache.h"
#include "updates/controller.h"
#include "updates/endpoint.h"
#include "updates/engine.h"
#include "updates/fetch.h"

namespace zelmar::updates::testing {

using testsupport::Reply;
using TestServer = testsupport::TestHttpServer;

struct Offer {
  std::string Version = "1.4.0";
  std::string Artifact = "new build";
  std::string Path = "/update/zelmar-1.4.0";  // where the artifact is served
  std::string URL = "";                       // the manifest's url; empty: Path
  std::string Sha256 = "";                    // empty: the artifact's
  int64_t Size = -1;                          // -1: the artifact's
  std::string Platform = std::string(HostPlatform());
  std::string Arch = std::string(HostArch());
  std::string Extra = "";  // more members of the artifact, with a leading comma
  Reply ArtifactReply = {};
};

inline std::string ManifestFor(const Offer& o) {
  std::string sha = o.Sha256.empty() ? Sha256Hex(o.Artifact) : o.Sha256;
  int64_t size = o.Size < 0 ? static_cast<int64_t>(o.Artifact.size()) : o.Size;
  return R"({"stable":{"version":")" + o.Version + R"(","name":"Zelmar )" + o.Version +
         R"(","publishedAt":"2025-05-01T12:00:00Z","artifacts":[{"platform":")" + o.Platform +
         R"(","arch":")" + o.Arch + R"(","url":")" + (o.URL.empty() ? o.Path : o.URL) +
         R"(","filename":"zelmar","size":)" + std::to_string(size) + R"(,"sha256":")" + sha + "\"" +
         o.Extra + "}]}}";
}

// Every name in `dir` (none when it does not exist).
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The endpoint and one installation: a target executable in its own folder
// and a configuration folder holding the cache.
class Stack {
 public:
  Stack() {
    target = folder.write("app/zelmar", "#!/bin/sh\necho 1.3.0\n", 0755);
    configDir = folder / "config";
  }

  std::string ManifestURL() const { return server.URL("/update/manifest.json"); }

  void Publish(const Offer& o) {
    server.Serve("/update/manifest.json", Reply{.Body = ManifestFor(o)});
    Reply artifact = o.ArtifactReply;
    if (artifact.Body.empty() && artifact.ZeroBytes == 0 && artifact.Status == 200) {
      artifact.Body = o.Artifact;
    }
    server.Serve(o.Path, artifact);
  }

  std::shared_ptr<CachedProvider> NewCache() {
    auto client = std::make_shared<const Fetcher>(
        TrustedRedirects(ManifestURL(), Transport::kAllowLoopbackHTTP));
    return std::make_shared<CachedProvider>(CacheOptions{
        .Remote = std::make_shared<EndpointProvider>(ManifestURL(), "stable", client),
        .Dir = CacheDir(configDir, target),
        .Target = target,
        .Origin = ManifestURL(),
        .Transport = Transport::kAllowLoopbackHTTP,
    });
  }

  CheckRequest Request(std::string current = "1.3.0") const {
    return {current, std::string(HostPlatform()), std::string(HostArch())};
  }

  TestServer server;
  testsupport::TestFolder folder{"zelmar-updates"};
  std::string target;
  std::string configDir;
};

}  // namespace zelmar::updates::testing
