/*
 * Puts a folder on disk between the updater and the remote provider. Check first tries the stored
 * record through Pending and asks the remote only when there is none, and cached_ remembers which
 * source answered so that the following Download reads from the same one. A remote download is
 * teed to the caller and to artifact.bin, but it counts as a pending update only once Commit has
 * written pending.json. Reading a record validates it again, and a record that fails takes the
 * whole folder with it.
 */
#include "updates/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/defer.h"
#include "base/hex.h"
#include "base/semver.h"
#include "base/sha256.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace zelmar::updates {

namespace {

// Upper bound of one read from the cached artifact: a file of 150000 bytes can arrive as chunks of
// 65536, 65536 and 18928.
constexpr size_t kCopyBuffer = 64 * 1024;

}  // namespace

std::string CacheDir(const std::string& configDir, const std::string& target) {
  Sha256 h;
  h.Update(target);
  std::array<uint8_t, 32> digest = h.Finish();
  // Twelve raw digest bytes become the 24 hexadecimal digits of the folder name.
  std::string first(reinterpret_cast<const char*>(digest.data()), 12);
  return configDir + "/Zelmar/updates/" + HexEncode(first);
}

CachedProvider::CachedProvider(CacheOptions options) : opts_(std::move(options)) {}

std::string CachedProvider::artifactPath() const {
  return opts_.Dir + "/artifact.bin";
}

// For callers such as Pending whose return value has no room for a cleanup error.
void CachedProvider::discardLogged() {
  if (Error err = Discard()) logging::Warn("update: cache cleanup failed", {{"error", err}});
}

Error CachedProvider::Discard() {
  return platform::RemoveAll(opts_.Dir);
}

Error CachedProvider::ValidateRelease(const Release& release) const {
  if (!DigestOf(release)) return Error::New("update artifact requires a SHA-256 digest");
  // Parsed here only so that a malformed origin gets its own message; the comparison itself is
  // left to AllowedURL.
  auto origin = boost::urls::parse_uri(opts_.Origin);
  if (!origin) return Errorf("update origin %q: %s", opts_.Origin, origin.error().message());
  if (!AllowedURL(opts_.Origin, release.ArtifactURL(), opts_.Transport)) {
    return Error::New("update artifact must use HTTPS on the configured /update/ origin");
  }
  return {};
}

Error CachedProvider::validateRecord(const PendingRecord& record,
                                     const CheckRequest& request) const {
  // A record written under another schema number or for another executable path is refused before
  // its other fields are looked at.
  if (record.Schema != kPendingSchema || record.Target != opts_.Target) {
    return Error::New("cache belongs to a different installation or schema");
  }
  Result<SemVer> current = ParseSemVer(request.CurrentVersion);
  if (!current) return current.error();
  Result<SemVer> stored = ParseSemVer(record.Release.Version);
  // Equality counts as obsolete. With 1.4.0 running, a stored 1.5.0 passes; once 1.5.0 runs, the
  // same record compares as 0, fails here, and Pending clears the folder. That is how the cache
  // empties after an install.
  if (!stored || CompareSemVer(*stored, *current) <= 0) {
    return Error::New("cached version is not newer");
  }
  if (record.Release.Artifact.Platform != request.Platform ||
      record.Release.Artifact.Arch != request.Arch) {
    return Error::New("cached artifact has a different platform/architecture");
  }
  if (Error err = ValidateRelease(record.Release)) return err;
  struct stat st {};
  if (::stat(artifactPath().c_str(), &st) != 0) {
    return Error::FromErrno("stat", artifactPath(), errno);
  }
  // A declared size of 0 means unknown and skips the length comparison. Content is not hashed
  // here; the engine does that while it reads the chunks from Download.
  if (!S_ISREG(st.st_mode) ||
      (record.Release.Artifact.Size > 0 && st.st_size != record.Release.Artifact.Size)) {
    return Error::New("cached archive is missing, incomplete or not a regular file");
  }
  return {};
}

std::optional<PendingRecord> CachedProvider::Pending(const CheckRequest& request) {
  const std::string path = opts_.Dir + "/pending.json";
  std::ifstream in(path, std::ios::binary);
  Error err;
  PendingRecord record;
  if (!in) {
    // No record is the normal state, so it returns quietly and leaves the folder alone. Any other
    // failure to open goes on to the shared discard below.
    if (errno == ENOENT) return std::nullopt;
    err = Error::FromErrno("open", path, errno);
  } else {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      err = Errorf("read %s: failed", path);
    } else if (Error decodeErr = json::Decode(text.str(), record)) {
      err = decodeErr;
    } else {
      err = validateRecord(record, request);
    }
  }
  if (err) {
    logging::Warn("update: discard invalid or obsolete cache", {{"error", err}});
    discardLogged();
    return std::nullopt;
  }
  return record;
}

Result<std::optional<Release>> CachedProvider::Check(const Context& ctx,
                                                     const CheckRequest& request) {
  // Cleared before anything can fail, so that a remote answer or an error never leaves Download
  // reading an older artifact.
  cached_ = false;
  if (std::optional<PendingRecord> record = Pending(request)) {
    cached_ = true;
    logging::Info("update: restore cached release",
                  {{"version", record->Release.Version}, {"deferred", record->Deferred}});
    return std::optional<Release>(record->Release);
  }
  Result<std::optional<Release>> answer = opts_.Remote->Check(ctx, request);
  // Both a failed and an empty answer go back unchanged; the double dereference below needs a
  // release to be there.
  if (!answer || !*answer) return answer;
  if (Error err = ValidateRelease(**answer)) return Fail(err);
  return answer;
}

Error CachedProvider::Download(const Context& ctx, const Release& release, const ByteWriter& dst,
                               const ProgressFunc& progress) {
  // Replays the stored artifact. The release argument and progress are not used on this path.
  if (cached_) {
    int fd = ::open(artifactPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open", artifactPath(), errno);
    Defer closeFd([fd] { ::close(fd); });
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      // Tested before each read, so cancellation takes effect between chunks.
      if (ctx.Done()) return ctx.Err();
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("read", artifactPath(), errno);
      }
      // End of file is success here; a short file is caught by the engine's size and digest
      // checks.
      if (n == 0) return {};
      if (Error err = dst(std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
    }
  }

  if (Error err = platform::MkdirAll(opts_.Dir, 0700)) return err;
  platform::TempFile tmp;
  if (Error err = tmp.Create(opts_.Dir, ".download-", 0600)) return err;
  Error err = opts_.Remote->Download(
      ctx, release,
      [&](std::string_view chunk) -> Error {
        // The caller's sink goes first: if it refuses a chunk, the copy is not extended and the
        // download ends with that error.
        if (Error e = dst(chunk)) return e;
        return tmp.Write(chunk);
      },
      progress);
  // Sync is skipped after a failure, but Close runs regardless, and its error counts only when
  // there is no earlier one.
  if (!err) err = tmp.Sync();
  if (Error closeErr = tmp.Close(); !err) err = closeErr;
  if (err) return err;
  // The engine compares the digest only after this returns, so artifact.bin alone proves nothing.
  // Without pending.json beside it, Check still asks the remote.
  return tmp.RenameTo(artifactPath());
}

Error CachedProvider::Commit(const Release& release, bool deferred) {
  return writeRecord(PendingRecord{
      .Schema = kPendingSchema, .Target = opts_.Target, .Deferred = deferred, .Release = release});
}

Error CachedProvider::SetDeferred(const CheckRequest& request, bool deferred) {
  // Going through Pending validates the record again, so this call can also discard the folder.
  std::optional<PendingRecord> record = Pending(request);
  if (!record) return Error::New("verified pending update is unavailable");
  record->Deferred = deferred;
  return writeRecord(*record);
}

Error CachedProvider::writeRecord(const PendingRecord& record) {
  platform::TempFile tmp;
  if (Error err = tmp.Create(opts_.Dir, ".pending-", 0600)) return err;
  if (Error err = tmp.Write(json::Encode(record))) return err;
  // Contents are flushed before the rename, so the final name does not come to stand for a
  // half-written record after a crash.
  if (Error err = tmp.Sync()) return err;
  if (Error err = tmp.RenameTo(opts_.Dir + "/pending.json")) return err;
  // The record must outlive a crash right after "durably ready".
  return platform::SyncDir(opts_.Dir);
}

}  // namespace zelmar::updates
