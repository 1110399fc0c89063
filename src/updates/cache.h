// The update cache: the engine's only release provider. It passes the
// release endpoint's answers through after checking that each release has a
// SHA-256 digest and an artifact on the trusted /update/ origin, keeps a copy
// of the artifact while it downloads, and stores a pending record once the
// controller has validated the staged update. A valid pending record is
// served back on later runs without any network request, which is how a
// deferred update is installed at the next launch.
//
// Files in the folder: artifact.bin, pending.json, and while they are being
// written .download-* and .pending-* (removed on every way out).
//
// Thread safety: none. The controller calls the cache only while it holds
// its operation lock, and the engine calls Check and then Download in turn
// within that operation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "updates/origin.h"
#include "updates/release.h"

namespace zelmar::updates {

// The record stored in pending.json.
struct PendingRecord {
  int64_t Schema = 0;
  std::string Target;
  bool Deferred = false;
  updates::Release Release;

  bool operator==(const PendingRecord&) const = default;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("schema", &PendingRecord::Schema), F("target", &PendingRecord::Target),
                      F("deferred", &PendingRecord::Deferred),
                      F("release", &PendingRecord::Release)};
  }
};

inline constexpr int64_t kPendingSchema = 1;

// The cache folder of the installation at `target`: configDir/Zelmar/updates/
// followed by 24 hexadecimal digits of the SHA-256 of the target path.
std::string CacheDir(const std::string& configDir, const std::string& target);

struct CacheOptions {
  std::shared_ptr<ReleaseProvider> Remote;
  std::string Dir;
  std::string Target;  // the running executable, links resolved
  std::string Origin;  // the manifest URL; its host is the trusted one
  updates::Transport Transport = updates::Transport::kHTTPSOnly;
};

class CachedProvider final : public ReleaseProvider {
 public:
  explicit CachedProvider(CacheOptions options);

  std::string Name() const override { return "zelmar-cache"; }
  Result<std::optional<Release>> Check(const Context& ctx, const CheckRequest& request) override;
  Error Download(const Context& ctx, const Release& release, const ByteWriter& dst,
                 const ProgressFunc& progress) override;

  // The valid pending record for `request`; none when there is none. An
  // invalid or obsolete record discards the whole cache folder.
  std::optional<PendingRecord> Pending(const CheckRequest& request);
  // Stores a new pending record for `release`.
  Error Commit(const Release& release, bool deferred);
  // Rewrites the valid pending record with `deferred`.
  Error SetDeferred(const CheckRequest& request, bool deferred);
  // Removes the cache folder with all its contents.
  Error Discard();

  // The release rule: a SHA-256 digest and an artifact on the origin.
  Error ValidateRelease(const Release& release) const;

  const std::string& Dir() const { return opts_.Dir; }
  const std::string& Target() const { return opts_.Target; }

 private:
  Error validateRecord(const PendingRecord& record, const CheckRequest& request) const;
  Error writeRecord(const PendingRecord& record);
  void discardLogged();
  std::string artifactPath() const;

  CacheOptions opts_;
  bool cached_ = false;  // the last Check answered from the pending record
};

}  // namespace zelmar::updates
