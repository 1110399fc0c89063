/*
 * Reads the artifact URL and the digest out of a release record, giving an empty result instead of
 * an error when they are absent or malformed, and names the system this build runs on.
 */
#include "updates/release.h"

#include <boost/json/parse.hpp>

#include "base/base64.h"

namespace zelmar::updates {

std::string Release::ArtifactURL() const {
  auto it = Metadata.find(std::string(kArtifactURLKey));
  if (it == Metadata.end()) return {};
  boost::system::error_code ec;
  // The member is stored as raw JSON, so the quotes and escapes have to be decoded first.
  boost::json::value v = boost::json::parse(it->second.text, ec);
  if (ec || !v.is_string()) return {};
  return std::string(v.get_string());
}

std::optional<std::string> DigestOf(const Release& release) {
  if (!release.Verification || release.Verification->DigestAlgo != "sha256") return std::nullopt;
  Result<std::string> digest = Base64Decode(release.Verification->Digest);
  // The length counts decoded bytes: 32 of them are 44 characters of padded Base64.
  if (!digest || digest->size() != 32) return std::nullopt;
  return *digest;
}

std::string_view HostPlatform() {
  return "linux";
}

std::string_view HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace zelmar::updates
