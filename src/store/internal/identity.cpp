/*
 * Derives the strings that tell whether a split or a clip's render still matches its inputs. File
 * contents enter as SHA-256 digests, remembered per path in a FileCache, while scripts, clips and
 * project settings enter through key structs passed to digest. One process-wide mutex guards the
 * file digests, and functions ending in Locked expect the caller to hold it. RenderKeyCache sits
 * on top and recomputes a clip's identity only when something in its key has changed.
 */
#include "store/internal/identity.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace zelmar::store::internal {
namespace {

struct SplitKey {
  model::Script Script;
  double Target = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Script", &SplitKey::Script), json::F("Target", &SplitKey::Target)};
  }
};

// Everything a render identity depends on. A field added here must also be compared in
// RenderKeyCache::Identity, or that cache would keep returning the identity from before the
// change.
struct RenderKey {
  std::string Version;
  std::string Source;
  std::string Banner;
  std::string Destination;
  int64_t Start = 0;
  int64_t End = 0;
  json::List<model::SubtitleSegment> Segments;
  model::SubtitleStyle Style;
  model::BannerConfig BannerConfig;
  model::Aspect Aspect;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Version", &RenderKey::Version),
                      json::F("Source", &RenderKey::Source),
                      json::F("Banner", &RenderKey::Banner),
                      json::F("Destination", &RenderKey::Destination),
                      json::F("Start", &RenderKey::Start),
                      json::F("End", &RenderKey::End),
                      json::F("Segments", &RenderKey::Segments),
                      json::F("Style", &RenderKey::Style),
                      json::F("BannerConfig", &RenderKey::BannerConfig),
                      json::F("Aspect", &RenderKey::Aspect)};
  }
};

// The modification time in nanoseconds: 2 s and 5 ns give 2000000005. The cast comes first so that
// the multiplication is done in 64 bits.
int64_t stampOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Hashes the file and fills `st` from the same open descriptor, so the caller can store a size and
// time that belong to the file it read.
Result<std::string> hashFile(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  // Closes the descriptor on every return path. The returned error is built before this runs, so
  // close cannot change the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // What was hashed is what the entry describes, even if the file changes
  // between the first look and the open.
  if (::fstat(fd, st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  constexpr size_t kChunk = 1 << 20;
  // The file passes through one 1 MiB heap buffer, so memory use does not grow with its size.
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return hash.HexFinish();
}

}  // namespace

// Shared by all FileCaches. It is not recursive, so code that already holds it must call the
// Locked functions and not fileIdentity.
std::mutex& DigestCacheMutex() {
  static std::mutex mu;
  return mu;
}

// An empty path gives an empty identity, and a missing file gives a marker plus its path, not an
// error. Without a cache the file is hashed on every call.
Result<std::string> fileIdentityLocked(FileCache* cache, const std::string& path) {
  if (path.empty()) return std::string();
  struct stat st;
  if (cache) ++cache->examinations;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string(kMissingIdentity) + path;
    return Fail(Error::FromErrno("stat", path, errno));
  }
  if (cache) {
    auto it = cache->entries.find(path);
    // Size and time must both match for the stored digest to be reused, so a hit costs one stat
    // and no read.
    if (it != cache->entries.end() && it->second.size == static_cast<int64_t>(st.st_size) &&
        it->second.stamp == stampOf(st)) {
      return it->second.digest;
    }
  }
  Result<std::string> hex = hashFile(path, &st);
  if (!hex) return hex;
  if (cache) {
    ++cache->hashes;
    // `st` now holds what hashFile saw on the open file, not the result of the earlier stat.
    cache->entries[path] = FileDigest{static_cast<int64_t>(st.st_size), stampOf(st), *hex};
  }
  return hex;
}

Result<std::string> fileIdentity(FileCache* cache, const std::string& path) {
  std::lock_guard lock(DigestCacheMutex());
  return fileIdentityLocked(cache, path);
}

std::string splitIdentity(const model::Script& script, double targetSeconds) {
  return digest(SplitKey{script, targetSeconds});
}

// An error while reading the banner yields the same empty string as a project without a banner
// image.
std::string bannerIdentityLocked(FileCache* cache, const model::ProjectData& project) {
  return fileIdentityLocked(cache, project.Banner.ImagePath).value_or(std::string());
}

// Touches no file and no shared state, so it needs no lock; both file identities must be worked
// out beforehand.
std::string renderIdentityWithBanner(const std::string& sourceIdentity,
                                     const std::string& bannerIdentity, const model::Clip& clip,
                                     const model::ProjectData& project) {
  RenderKey key;
  key.Version = "render-v2";
  key.Source = sourceIdentity;
  key.Banner = bannerIdentity;
  key.Destination = project.OutputDir;
  key.Start = clip.StartMs;
  key.End = clip.EndMs;
  key.Segments = clip.Segments;
  key.Style = project.Subtitle;
  key.BannerConfig = project.Banner;
  key.Aspect = project.Aspect;
  return digest(key);
}

// The result refers into entries_, so use or copy it before the next call, which may clear, grow
// or overwrite the entries.
const std::string& RenderKeyCache::Identity(size_t position, const std::string& sourceIdentity,
                                            const std::string& bannerIdentity,
                                            const model::Clip& clip,
                                            const model::ProjectData& project) {
  // These inputs are common to all clips, and entries do not record them. Any difference therefore
  // has to drop every entry: a new subtitle style recomputes all clips, while a clip whose end
  // moves from 9000 to 9500 recomputes only its own.
  const bool sameShared =
      haveShared_ && shared_.source == sourceIdentity && shared_.banner == bannerIdentity &&
      shared_.destination == project.OutputDir && json::SameJSON(shared_.style, project.Subtitle) &&
      json::SameJSON(shared_.bannerConfig, project.Banner) &&
      json::SameJSON(shared_.aspect, project.Aspect);
  if (!sameShared) {
    shared_ = {sourceIdentity,   bannerIdentity, project.OutputDir,
               project.Subtitle, project.Banner, project.Aspect};
    haveShared_ = true;
    entries_.clear();
  }
  if (entries_.size() <= position) entries_.resize(position + 1);
  Entry& e = entries_[position];
  if (e.valid && e.start == clip.StartMs && e.end == clip.EndMs &&
      json::SameJSON(e.segments, clip.Segments)) {
    return e.identity;
  }
  ++computed;
  e.identity = renderIdentityWithBanner(sourceIdentity, bannerIdentity, clip, project);
  e.start = clip.StartMs;
  e.end = clip.EndMs;
  e.segments = clip.Segments;
  e.valid = true;
  return e.identity;
}

std::string renderIdentity(FileCache* cache, const std::string& sourceIdentity,
                           const model::Clip& clip, const model::ProjectData& project) {
  std::string banner;
  {
    // The mutex covers only the banner lookup; the key is digested after it is released.
    std::lock_guard lock(DigestCacheMutex());
    banner = bannerIdentityLocked(cache, project);
  }
  return renderIdentityWithBanner(sourceIdentity, banner, clip, project);
}

// Fills in only empty IDs, so a second run changes nothing. The position keeps identical cues
// apart: equal segments at 0 and 2 get "cue-0-" and "cue-2-" followed by the same 12 characters.
void assignSegmentIDs(json::List<model::SubtitleSegment>& segments) {
  for (size_t i = 0; i < segments.size(); ++i) {
    model::SubtitleSegment& s = segments[i];
    if (!s.ID.empty()) continue;
    s.ID = "cue-" + std::to_string(i) + "-" + digest(s).substr(0, 12);
  }
}

}  // namespace zelmar::store::internal
