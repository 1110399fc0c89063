// Content identities: texts computed from the inputs of a result when it was
// made and again later, so that a changed input shows as a different text.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sha256.h"
#include "model/model.h"

namespace zelmar::store::internal {

struct FileDigest {
  int64_t size = 0;
  int64_t stamp = 0;  // modification time, nanoseconds since the Unix epoch
  std::string digest;
};

// The digests of files already hashed, by path text. Entries are never
// removed. Guarded by DigestCacheMutex().
struct FileCache {
  std::map<std::string, FileDigest, std::less<>> entries;
  uint64_t hashes = 0;        // files hashed so far, for measurements
  uint64_t examinations = 0;  // files examined (stat) so far, for measurements
};

// One lock for the caches of every store in the process. Taken inside a
// store's state lock, never the other way round; held while a file is hashed.
std::mutex& DigestCacheMutex();

// How the identity of a file that is not there begins.
inline constexpr std::string_view kMissingIdentity = "missing:";

// Empty for an empty path; "missing:"+path when the file does not exist;
// otherwise the SHA-256 of its contents in hexadecimal, served from `cache`
// while the file keeps its size and modification time. Takes
// DigestCacheMutex(); `cache` may be null for no caching.
Result<std::string> fileIdentity(FileCache* cache, const std::string& path);

// fileIdentity for a caller that already holds DigestCacheMutex().
Result<std::string> fileIdentityLocked(FileCache* cache, const std::string& path);

// The SHA-256 of the record's JSON encoding in hexadecimal.
template <class T>
std::string digest(const T& record) {
  return Sha256Hex(json::Encode(record));
}

std::string splitIdentity(const model::Script& script, double targetSeconds);

// The render identity of `clip` for `project`; hashes the banner through
// `cache`.
std::string renderIdentity(FileCache* cache, const std::string& sourceIdentity,
                           const model::Clip& clip, const model::ProjectData& project);

// The banner's part of the render identity (empty when its file identity
// fails), so that a caller naming many clips examines the banner once. The
// caller holds DigestCacheMutex().
std::string bannerIdentityLocked(FileCache* cache, const model::ProjectData& project);
std::string renderIdentityWithBanner(const std::string& sourceIdentity,
                                     const std::string& bannerIdentity, const model::Clip& clip,
                                     const model::ProjectData& project);

// The render identities of a list of clips, each kept until what it depends
// on changes: the source and banner identities, the project's output folder,
// subtitle style, banner settings and aspect, and the clip's range and cues
// (compared by their encodings, so a key is never reused for other bytes).
// An unchanged snapshot thus encodes and hashes no render key. Not
// thread-safe: its owner guards it.
class RenderKeyCache {
 public:
  // The render identity of `clip`, the clip at `position` in its list.
  const std::string& Identity(size_t position, const std::string& sourceIdentity,
                              const std::string& bannerIdentity, const model::Clip& clip,
                              const model::ProjectData& project);
  uint64_t computed = 0;  // identities computed so far (one digest each), for measurements

 private:
  struct Shared {
    std::string source, banner, destination;
    model::SubtitleStyle style;
    model::BannerConfig bannerConfig;
    model::Aspect aspect;
  };
  struct Entry {
    bool valid = false;
    int64_t start = 0, end = 0;
    json::List<model::SubtitleSegment> segments;
    std::string identity;
  };
  bool haveShared_ = false;
  Shared shared_;
  std::vector<Entry> entries_;
};

// Gives every segment without an ID the identity "cue-<position>-<first 12
// digits of its digest>", the digest taken while its ID is still empty.
void assignSegmentIDs(json::List<model::SubtitleSegment>& segments);

}  // namespace zelmar::store::internal
