// The managed installation: download into a private staging folder while
// hashing, verify, extract the pair, probe it and move it into place.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/defer.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/time.h"
#include "ffmpegsetup/internal/archive.h"
#include "ffmpegsetup/internal/discovery.h"
#include "ffmpegsetup/toolchain.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace zelmar::ffmpegsetup {

namespace {

// An absolute name would replace dir altogether under the rules of std::filesystem, so name has to
// be relative.
std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// Streams the response body into the exclusively created archive file,
// hashing it on the way and reporting progress.
class archiveWriter final : public HTTPReceiver {
 public:
  // ctx and report are kept as references and must outlive the writer; url and path are owned.
  archiveWriter(const Context& ctx, std::string url, std::string path, const ProgressFunc& report)
      : ctx_(ctx), url_(std::move(url)), path_(std::move(path)), report_(report) {}
  // The download's own path closes the file and checks it; this is for the
  // failed ones, whose archive is removed.
  ~archiveWriter() override { file_.Close().IgnoreError(); }

  // Both callbacks pass their result through keep, so that refused can later recognise an error
  // that started here.
  Error Head(const HTTPResponseHead& head) override { return keep(onHead(head)); }
  Error Data(std::string_view chunk) override { return keep(onData(chunk)); }

  // Whether `err` is one this receiver stopped the exchange with.
  bool refused(const Error& err) const { return refused_ && err.SameAs(refused_); }
  // Lets download tell a failure before any response from one in the middle of the body.
  bool headSeen() const { return headSeen_; }

  // After the body ended: closes the file and returns the measurement.
  Result<std::string> finish() {
    // Closing comes first because a failed close means the archive may be incomplete, and then no
    // measurement may be handed out.
    if (Error err = file_.Close()) return Fail(Errorf("ffmpegsetup: closing archive: %w", err));
    // Without a declared length the progress stayed indeterminate, so no final 1 is sent. A
    // declared length of 0 gets its 1 here, as onData reports nothing for it.
    if (total_ >= 0) {
      report_(Progress{.Phase = std::string(model::kToolchainDownloading), .Pct = 1});
    }
    // verifyArchive splits this text at the colon; 1000 received bytes give "<hex digest>:1000".
    return hash_.HexFinish() + ":" + std::to_string(count_);
  }

 private:
  Error onHead(const HTTPResponseHead& head) {
    headSeen_ = true;
    // The status is checked before the file is created, so an error response leaves no archive
    // behind.
    if (head.StatusCode < 200 || head.StatusCode > 299) {
      return Errorf("%w: %s returned %s", ErrDownloadFailed(), url_, head.Status);
    }
    total_ = head.ContentLength;
    report_(Progress{
        .Phase = std::string(model::kToolchainDownloading), .Pct = 0, .Indeterminate = total_ < 0});
    if (Error err = file_.CreateExclusive(path_, 0600)) {
      return Errorf("ffmpegsetup: staging archive: %w", err);
    }
    return {};
  }

  Error onData(std::string_view chunk) {
    if (ctx_.Done()) return ctx_.Err();
    count_ += static_cast<int64_t>(chunk.size());
    // Counting before writing keeps a chunk that crosses the cap off the disk. An archive of
    // exactly kMaxArchiveBytes passes.
    if (count_ > kMaxArchiveBytes) {
      return Errorf("%w: archive exceeds %d bytes", ErrDownloadFailed(), kMaxArchiveBytes);
    }
    if (Error err = file_.Write(chunk)) return Errorf("ffmpegsetup: writing archive: %w", err);
    // Hashed after the write succeeded, so digest and count describe the bytes handed to the file.
    hash_.Update(chunk);
    auto now = std::chrono::steady_clock::now();
    // The first chunk reports at once, later ones at most once per kProgressInterval. Requiring a
    // positive total also keeps the division below from dividing by zero.
    if (total_ > 0 && (!reported_ || now - lastReport_ >= kProgressInterval)) {
      reported_ = true;
      lastReport_ = now;
      // 250 of 1000 bytes give 0.25. The clamp matters when more arrives than was declared: 1500
      // of 1000 would be 1.5 and is reported as 1.
      double pct = std::clamp(static_cast<double>(count_) / static_cast<double>(total_), 0.0, 1.0);
      report_(Progress{.Phase = std::string(model::kToolchainDownloading), .Pct = pct});
    }
    return {};
  }

  Error keep(Error err) {
    if (err) refused_ = err;
    return err;
  }

  Error refused_;
  const Context& ctx_;
  std::string url_;
  std::string path_;
  const ProgressFunc& report_;
  platform::OutFile file_;
  Sha256 hash_;
  // Negative means that the response declared no length, as in HTTPResponseHead.
  int64_t total_ = -1;
  int64_t count_ = 0;
  bool headSeen_ = false;
  bool reported_ = false;
  // Has a meaning only once reported_ is true.
  std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace

namespace internal {

// Does not open the archive: it relies on the measurement taken while the bytes were written, and
// archivePath appears only in the log.
Error verifyArchive(const std::string& archivePath, const Release& release,
                    std::string_view measurement) {
  size_t colon = measurement.find(':');
  if (colon == std::string_view::npos) {
    return Errorf("%w: unreadable measurement", ErrChecksumMismatch());
  }
  std::string_view digest = measurement.substr(0, colon);
  std::string_view countText = measurement.substr(colon + 1);
  int64_t count = 0;
  auto [end, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  // The whole text after the colon must be a number: "1000" passes, while "1000x" stops early at
  // the x and is refused, as is a value too large for int64_t.
  if (ec != std::errc() || end != countText.data() + countText.size() || countText.empty()) {
    return Errorf("%w: unreadable size", ErrChecksumMismatch());
  }
  if (count != release.Size) {
    return Errorf("%w: got %d bytes, expected %d", ErrChecksumMismatch(), count, release.Size);
  }
  if (!EqualFoldASCII(digest, release.SHA256)) {
    return Errorf("%w: got %s, expected %s", ErrChecksumMismatch(), digest, release.SHA256);
  }
  logging::Info("ffmpegsetup: archive verified", {{"path", archivePath}, {"bytes", count}});
  return {};
}

// Both paths must be on one file system, since rename cannot cross to another. Install meets this
// by staging inside managedDir_.
Error promoteDir(const std::string& src, const std::string& dst) {
  std::string old;
  struct stat st {};
  // lstat looks at dst itself, so a symbolic link there is moved aside as a link, even when its
  // target is gone.
  if (::lstat(dst.c_str(), &st) == 0) {
    old = dst + ".old-" + std::to_string(Time::Now().UnixNano());
    if (::rename(dst.c_str(), old.c_str()) != 0) {
      return Errorf("ffmpegsetup: replacing previous toolchain: %w",
                    Error::FromErrno("rename", dst, errno));
    }
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    // errno is captured before the rollback, whose own rename could overwrite it.
    Error err = Error::FromErrno("rename", src, errno);
    if (!old.empty()) (void)::rename(old.c_str(), dst.c_str());
    return Errorf("ffmpegsetup: activating toolchain: %w", err);
  }
  if (!old.empty()) {
    std::error_code ec;
    // The new folder is already active here, so a failed removal is logged and does not fail the
    // installation.
    std::filesystem::remove_all(old, ec);
    if (ec) {
      logging::Warn("ffmpegsetup: removing previous toolchain failed",
                    {{"dir", old}, {"err", ec.message()}});
    }
  }
  return {};
}

// Must run before the current installation creates its own staging folder, which would match the
// prefix too. A folder that cannot be listed ends the loop and is not reported.
void removeStaleStaging(const std::string& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    // is_directory follows links, so the second test is needed to leave a link to a folder alone.
    if (!it->is_directory(typeErr) || it->is_symlink(typeErr)) continue;
    if (it->path().filename().string().starts_with(".staging-")) stale.push_back(it->path());
  }
  // Deleting waits until the listing is finished, because changing a folder during iteration may
  // or may not show up in the iterator.
  for (const auto& path : stale) {
    std::error_code removeErr;
    std::filesystem::remove_all(path, removeErr);
    if (removeErr) {
      logging::Warn("ffmpegsetup: removing stale staging failed",
                    {{"dir", path.string()}, {"err", removeErr.message()}});
    }
  }
}

}  // namespace internal

// Returns the measurement "<hex digest>:<byte count>" for verifyArchive. The writer is local, so
// on failure its destructor closes the file before Install removes the staging folder.
Result<std::string> Manager::download(const Context& ctx, const ffmpegsetup::Release& release,
                                      const std::string& archivePath, const ProgressFunc& report) {
  std::string url = release.URL();
  HTTPRequest request{
      .Method = "GET", .URL = url, .Headers = {{"Accept", "application/octet-stream"}}};
  archiveWriter writer(ctx, url, archivePath, report);
  if (Error err = httpClient_->Do(ctx, request, writer)) {
    // An ended token wins over whatever error the exchange reported, so a cancelled download is
    // not presented as a network failure.
    if (ctx.Done()) return Fail(ctx.Err());
    // The receiver's own refusals (status, size cap, file) come back as they are.
    if (writer.refused(err)) return Fail(err);
    if (!writer.headSeen()) {
      return Fail(Errorf("%w: %s: %s", ErrDownloadFailed(), url, err.Message()));
    }
    return Fail(Errorf("%w: reading response: %s", ErrDownloadFailed(), err.Message()));
  }
  return writer.finish();
}

// An empty result covers both a missing pair and one whose probe fails; Install answers either
// with a fresh download.
std::optional<model::ToolchainStatus> Manager::capable(const Context& ctx, const std::string& dir) {
  auto pair = internal::pairIn(dir, goos_);
  if (!pair) return std::nullopt;
  Result<std::string> version = probeCached(ctx, pair->first, pair->second);
  if (!version) return std::nullopt;
  return internal::readyStatus(pair->first, pair->second, *version, "managed");
}

// Holds mu_ for the whole run, so a second caller waits and, if the first one succeeded, normally
// returns early through capable. Everything is prepared in a staging folder, and target changes
// only in the promoteDir step.
Result<model::ToolchainStatus> Manager::Install(const Context& ctx,
                                                const ProgressFunc& onProgress) {
  std::lock_guard lock(mu_);
  Result<ffmpegsetup::Release> release = Release();
  if (!release) return Fail(release.error());
  std::string target = joinPath(managedDir_, release->DirName());
  if (std::optional<model::ToolchainStatus> installed = capable(ctx, target)) return *installed;

  if (Error err = platform::MkdirAll(managedDir_, 0755)) {
    return Fail(Errorf("ffmpegsetup: creating managed directory: %w", err));
  }
  internal::removeStaleStaging(managedDir_);
  std::string pattern = joinPath(managedDir_, ".staging-XXXXXX");
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("ffmpegsetup: creating staging directory: %w",
                       Error::FromErrno("mkdtemp", pattern, errno)));
  }
  const std::string staging = pattern;
  // Runs on every exit from here on. After a success bin has already been moved out, and what
  // remains is mainly the downloaded archive.
  Defer removeStaging([&] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  });

  // Lets the steps below report without testing for an empty callback. archiveWriter keeps a
  // reference to this object, so it must live until download returns.
  ProgressFunc report = [&onProgress](const Progress& p) {
    if (onProgress) onProgress(p);
  };
  report(Progress{.Phase = std::string(model::kToolchainDownloading), .Pct = 0});
  std::string archive = joinPath(staging, "archive.zip");
  Result<std::string> measurement = download(ctx, *release, archive, report);
  if (!measurement) return Fail(measurement.error());

  report(Progress{.Phase = std::string(model::kToolchainVerifying), .Pct = 1});
  // Extraction starts only after size and digest match the release.
  if (Error err = internal::verifyArchive(archive, *release, *measurement)) return Fail(err);

  report(Progress{.Phase = std::string(model::kToolchainExtracting), .Pct = 1});
  std::string bin = joinPath(staging, "bin");
  if (Error err = internal::extractPair(archive, bin, goos_)) return Fail(err);
  // Catches what extractPair lets through: an empty entry extracts without error but is not
  // accepted by pairIn.
  auto pair = internal::pairIn(bin, goos_);
  if (!pair) {
    return Fail(Errorf("%w: required executables missing after extraction", ErrUnsafeArchive()));
  }
  // The probe runs on the staged files, so a build that does not work here fails before an
  // existing target is touched.
  Result<std::string> version = probe_(ctx, pair->first, pair->second);
  if (!version) return Fail(version.error());

  if (Error err = internal::promoteDir(bin, target)) return Fail(err);
  // Comes after the move because capable may have probed these same paths earlier, and they now
  // name different files.
  clearProbes();

  // The paths in pair point into staging, which the move left behind, so only the file names are
  // reused: "<staging>/bin/ffmpeg" becomes "<target>/ffmpeg".
  model::ToolchainStatus status = internal::readyStatus(
      joinPath(target, std::filesystem::path(pair->first).filename().string()),
      joinPath(target, std::filesystem::path(pair->second).filename().string()), *version,
      "managed");
  logging::Info("ffmpegsetup: installed managed toolchain",
                {{"version", release->Version},
                 {"target", release->OS + "/" + release->Arch},
                 {"dir", target},
                 {"ffmpegVersion", *version}});
  return status;
}

}  // namespace zelmar::ffmpegsetup
