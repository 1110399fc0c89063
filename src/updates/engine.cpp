/*
 * Carries an update from a release answer to a running process. Check stores the release,
 * DownloadAndInstall hashes and stages its bytes, and Restart tries the staged file, renames it
 * over the target and calls execv, so they must run in that order. The state between them is
 * release_, staged_ and swapped_, all under mu_. staged_ names a file the engine must still
 * delete; after the rename it is empty and swapped_ is set, which lets a failed execv be retried
 * without a second swap.
 */
#include "updates/engine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/semver.h"
#include "base/sha256.h"
#include "logging/logger.h"
#include "platform/files.h"
#include "platform/process.h"

namespace zelmar::updates {

namespace {

// Restart holds mu_ while the staged program runs, so one that hangs must not block the engine
// without end.
constexpr auto kVersionCheckLimit = std::chrono::seconds(10);

// "/opt/app/tool" gives "tool"; a path without a slash comes back whole.
std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shared by New, which deletes by this prefix, and DownloadAndInstall, which creates with it; the
// two must agree. The closing dash keeps the files of "app" apart from those of "app2".
std::string stagingPrefix(const std::string& target) {
  return ".staging-" + baseOf(target) + "-";
}

// This process's arguments after argv[0].
std::vector<std::string> ownArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<std::string> args;
  std::string all = text.str();
  size_t start = 0;
  // The kernel ends each argument with a NUL. For "app\0-v\0" the first pass takes 0 to 3, the
  // second 4 to 6, and start becomes 7, which ends the loop. Two NULs in a row keep an empty
  // argument.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// No descriptor of this process may reach the re-executed one (the shell's
// listening socket above all).
void closeOnExecAll() {
  // Starts at 3 to leave the standard streams open. Descriptors are marked, not closed, so this
  // process keeps working if execv fails. A kernel that refuses the call gets the walk over
  // /proc/self/fd instead.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = ::atoi(e->d_name);
    // The entries "." and ".." convert to 0 and drop out with the standard streams; the listing's
    // own descriptor is closed below.
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(d);
}

// Strips the line end a program prints after its version: "1.4.0\r\n" becomes "1.4.0". Leading
// blanks stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

SelfEngine::SelfEngine(SelfEngineOptions options) : opts_(std::move(options)) {}

Result<std::unique_ptr<SelfEngine>> SelfEngine::New(SelfEngineOptions options) {
  if (!options.Provider) return Fail(Error::New("updates: the engine needs a release provider"));
  // Parsed only to reject a bad version at construction; the text itself is what Check sends to
  // the provider.
  if (Result<SemVer> v = ParseSemVer(options.CurrentVersion); !v) {
    return Fail(Errorf("updates: current version %q: %w", options.CurrentVersion, v.error()));
  }
  struct stat st {};
  if (::stat(options.Target.c_str(), &st) != 0) {
    return Fail(Error::FromErrno("stat", options.Target, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("updates: %s is not a regular file", options.Target));
  }
  // Staged files of an earlier run that never got swapped in.
  const std::string dir = platform::DirOf(options.Target);
  const std::string prefix = stagingPrefix(options.Target);
  if (DIR* d = ::opendir(dir.c_str())) {
    // Names are collected first and unlinked after closedir, so the folder does not change while
    // it is being listed.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) stale.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
    for (const std::string& path : stale) {
      if (::unlink(path.c_str()) != 0) {
        logging::Warn("update: removing stale staging failed",
                      {{"error", Error::FromErrno("remove", path, errno)}});
      }
    }
  }
  return std::unique_ptr<SelfEngine>(new SelfEngine(std::move(options)));
}

SelfEngine::~SelfEngine() {
  std::lock_guard lock(mu_);
  removeStagedLocked();
}

// The caller holds mu_. The path is forgotten even when unlink fails.
void SelfEngine::removeStagedLocked() {
  if (staged_.empty()) return;
  ::unlink(staged_.c_str());
  staged_.clear();
}

void SelfEngine::OnProgress(ProgressFunc fn) {
  std::lock_guard lock(mu_);
  progress_ = std::move(fn);
}

Result<std::optional<Release>> SelfEngine::Check(const Context& ctx) {
  Result<std::optional<Release>> answer =
      opts_.Provider->Check(ctx, CheckRequest{opts_.CurrentVersion, opts_.Platform, opts_.Arch});
  // Taken only after the provider has answered, so a slow network request does not hold up the
  // other operations.
  std::lock_guard lock(mu_);
  // Dropped before the answer is examined: after a failed, empty or refused check,
  // DownloadAndInstall has nothing to fetch.
  release_.reset();
  if (!answer || !*answer) return answer;
  // Without a verification key only the digest can be checked; a signature
  // would go unchecked, so a signed release is not taken on trust.
  if ((*answer)->Verification && !(*answer)->Verification->Signature.empty()) {
    return Fail(Error::New("updates: release is signed, but no verification key is configured"));
  }
  release_ = **answer;
  return answer;
}

Error SelfEngine::DownloadAndInstall(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!release_) return Error::New("updates: no release to download");
  std::optional<std::string> want = DigestOf(*release_);
  if (!want) return Error::New("updates: release carries no SHA-256 digest");
  // An earlier staged file goes first, and clearing swapped_ makes the next Restart test and
  // rename the new file instead of going straight to execv.
  removeStagedLocked();
  swapped_ = false;

  struct stat targetStat {};
  if (::stat(opts_.Target.c_str(), &targetStat) != 0) {
    return Error::FromErrno("stat", opts_.Target, errno);
  }
  platform::TempFile staging;
  if (Error err =
          staging.Create(platform::DirOf(opts_.Target), stagingPrefix(opts_.Target), 0700)) {
    return Errorf("updates: staging: %w", err);
  }
  Sha256 hash;
  int64_t written = 0;
  // Called while mu_ is held, and the mutex is not recursive, so the callback must not call back
  // into this engine.
  const ProgressFunc progress = progress_;
  Error err = opts_.Provider->Download(
      ctx, *release_,
      [&](std::string_view chunk) -> Error {
        if (ctx.Done()) return ctx.Err();
        hash.Update(chunk);
        written += static_cast<int64_t>(chunk.size());
        return staging.Write(chunk);
      },
      progress);
  if (err) return err;
  const int64_t size = release_->Artifact.Size;
  // A size of 0 means undeclared. With 123456 declared and 100000 received, the download fails
  // here before the digest is compared.
  if (size > 0 && written != size) {
    return Errorf("updates: artifact has %d bytes, the release declares %d", written, size);
  }
  std::array<uint8_t, 32> got = hash.Finish();
  // Both sides are the 32 raw digest bytes, not hexadecimal text.
  if (std::string_view(reinterpret_cast<const char*>(got.data()), got.size()) != *want) {
    return Error::New("updates: artifact does not match its SHA-256 digest");
  }
  if (Error e = staging.Sync()) return e;
  // Must be closed before Restart runs it: Linux refuses to execute a file that is open for
  // writing.
  if (Error e = staging.Close()) return e;
  // The replacement keeps the permissions of the executable it replaces.
  mode_t mode = (targetStat.st_mode & 07777) | S_IXUSR;
  // Staging was created with 0700. A target of 0755 gives 0755 again, while 0644 gives 0744, so
  // the owner can execute the result.
  if (::chmod(staging.path().c_str(), mode) != 0) {
    return Error::FromErrno("chmod", staging.path(), errno);
  }
  // From here the engine owns the file: staged_ records the path, then Release stops the temporary
  // file from removing it.
  staged_ = staging.path();
  staging.Release();
  return {};
}

std::string SelfEngine::DownloadedPath() const {
  std::lock_guard lock(mu_);
  return staged_;
}

Error SelfEngine::Restart(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Already true when an earlier call swapped the file but execv failed; this call then goes
  // straight to execv.
  if (!swapped_) {
    if (staged_.empty() || !release_) return Error::New("updates: nothing is staged");
    CancelableContext limited = WithTimeout(ctx, kVersionCheckLimit);
    Result<platform::ProcessOutput> out = platform::RunProcessOutput(
        limited.ctx, platform::ProcessSpec{.Path = staged_, .Args = {"--version"}});
    limited.cancel();
    if (!out) return Errorf("updates: running the staged executable: %w", out.error());
    std::string answer = trimmed(out->Stdout);
    // The whole output must equal the version: for 1.4.0, "tool 1.4.0" is refused, and so is a
    // non-zero exit. The staged file stays in place for another attempt.
    if (!out->Status.Success() || answer != release_->Version) {
      return Errorf("updates: staged executable answers %q (%s) to --version, want %q", answer,
                    out->Status.String(), release_->Version);
    }
    // The running process keeps its old file open under the replaced name, so the swap does not
    // disturb it.
    if (::rename(staged_.c_str(), opts_.Target.c_str()) != 0) {
      return Error::FromErrno("rename", staged_, errno);
    }
    // Cleared so that the destructor does not try to unlink a path that has moved.
    staged_.clear();
    swapped_ = true;
    // The new executable is in place either way; only its durability is in doubt.
    if (Error err = platform::SyncDir(platform::DirOf(opts_.Target))) {
      logging::Warn("update: syncing the application folder failed", {{"error", err}});
    }
  }

  std::vector<std::string> args = opts_.Args ? *opts_.Args : ownArgs();
  // Holds pointers into opts_.Target and args, so neither may change before execv; the null
  // pointer ends the list.
  std::vector<char*> argv;
  argv.push_back(opts_.Target.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  closeOnExecAll();
  ::execv(opts_.Target.c_str(), argv.data());
  // Still here: the new executable is in place, the next launch runs it.
  return Error::FromErrno("exec", opts_.Target, errno);
}

}  // namespace zelmar::updates
