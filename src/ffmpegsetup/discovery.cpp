// Construction of the Manager, the search for a usable pair and the
// capability probe with its cache.
#include "ffmpegsetup/internal/discovery.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "ffmpegsetup/toolchain.h"
#include "logging/logger.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace zelmar::ffmpegsetup {

// The static is built on the first call and shared from then on, so it does not depend on the
// order in which files are initialised. The accessors below work alike.
const Error& ErrNotReady() {
  static const Error err = Error::New("ffmpegsetup: ffmpeg is not ready");
  return err;
}
const Error& ErrInstallFFmpeg() {
  // Wraps ErrNotReady, so a check for the general error matches this one too.
  static const Error err = Errorf("%w: install FFmpeg in setup", ErrNotReady());
  return err;
}
const Error& ErrNoDownload() {
  static const Error err = Error::New("ffmpegsetup: no download for this platform");
  return err;
}
const Error& ErrDownloadFailed() {
  static const Error err = Error::New("ffmpegsetup: download failed");
  return err;
}
const Error& ErrChecksumMismatch() {
  static const Error err = Error::New("ffmpegsetup: archive checksum mismatch");
  return err;
}
const Error& ErrCapability() {
  static const Error err = Error::New("ffmpegsetup: toolchain capability check failed");
  return err;
}
const Error& ErrUnsafeArchive() {
  static const Error err = Error::New("ffmpegsetup: unsafe or invalid archive");
  return err;
}

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Returns a view into the argument's text, which must stay alive; blank input gives an empty view.
std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Splits on runs of whitespace and yields no empty words: " a \t b" gives "a" and "b". The words
// are views into the argument.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An absolute `name` would replace `dir`, as the path operator / defines.
std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// Fails when the program cannot be run and also when it runs but prints no version banner.
Result<std::string> runVersion(const Context& ctx, const std::string& exe) {
  Result<std::string> out = internal::runOutput(ctx, exe, {"-version"});
  if (!out) return Fail(out.error());
  return internal::parseVersionBanner(*out);
}

}  // namespace

namespace internal {

model::ToolchainStatus readyStatus(std::string ffmpegPath, std::string ffprobePath,
                                   std::string version, std::string_view source) {
  model::ToolchainStatus status;
  status.Ready = true;
  status.FFmpegPath = std::move(ffmpegPath);
  status.FFprobePath = std::move(ffprobePath);
  status.Version = std::move(version);
  status.Source = std::string(source);
  return status;
}

model::ToolchainStatus notReady(std::string reason) {
  model::ToolchainStatus status;
  status.Reason = std::move(reason);
  return status;
}

// lstat does not follow links, so a symbolic link is refused even if its target is a regular file;
// directories and empty files are refused too. Execute permission is left for the probe to find
// out.
bool regularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

std::optional<std::pair<std::string, std::string>> pairIn(std::string_view dir,
                                                          std::string_view goos) {
  // An empty folder would join to the bare name "ffmpeg" and so mean the working directory.
  if (trimSpace(dir).empty()) return std::nullopt;
  bool windows = goos == "windows";
  std::string ffmpeg = joinPath(dir, windows ? "ffmpeg.exe" : "ffmpeg");
  std::string ffprobe = joinPath(dir, windows ? "ffprobe.exe" : "ffprobe");
  if (!regularFile(ffmpeg) || !regularFile(ffprobe)) return std::nullopt;
  return std::pair{std::move(ffmpeg), std::move(ffprobe)};
}

// The key changes with the file's modification time or size, so a replaced executable is probed
// again. stat follows links, so a link takes on its target's values. If stat fails, the bare path
// still serves as a key.
std::string fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  Time mtime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return path + ":" + FormatRFC3339(mtime) + ":" + std::to_string(st.st_size);
}

Result<std::string> parseVersionBanner(std::string_view output) {
  std::string_view text = trimSpace(output);
  // Without a newline, find gives npos and substr takes the whole text.
  std::string_view first = text.substr(0, text.find('\n'));
  std::vector<std::string_view> words = fields(first);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "version") return std::string(words[i + 1]);
  }
  return Fail(Error::New("version banner missing"));
}

// Compares whole words, so a longer name such as "bass" does not count.
bool hasAssFilter(std::string_view output) {
  for (std::string_view word : fields(output)) {
    if (word == "ass") return true;
  }
  return false;
}

Result<std::string> runOutput(const Context& ctx, const std::string& exe,
                              const std::vector<std::string>& args) {
  CancelableContext limited = WithTimeout(ctx, kProbeTimeLimit);
  std::string out;
  auto collect = [&out](std::string_view chunk) {
    // Text past the limit is dropped without an error. With a limit of 100 and 90 bytes held, a
    // chunk of 30 adds its first 10.
    if (out.size() >= kMaxToolOutputBytes) return;
    out.append(chunk.substr(0, kMaxToolOutputBytes - out.size()));
  };
  Result<platform::ExitStatus> status =
      platform::RunProcess(limited.ctx, {.Path = exe, .Args = args}, collect, collect);
  Error err;
  if (!status) {
    err = status.error();
  } else if (!status->Success()) {
    err = Error::New(status->String());
  }
  // Once the time limit or the caller's token has ended, the process error is just a result of
  // being stopped, so the token's error replaces it. A run that succeeded keeps its output even
  // then.
  if (err && limited.ctx.Done()) err = limited.ctx.Err();
  // Has to follow the check above, which would otherwise find the token done and report each
  // failure as a cancellation.
  limited.cancel();
  if (err) return Fail(err);
  return out;
}

}  // namespace internal

std::string_view RunningOS() {
  return "linux";
}

std::string_view RunningArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

// Also the folder's name below the managed directory, such as "9.0.2-linux-x64", so versions sit
// side by side.
std::string Release::DirName() const {
  return Version + "-" + OS + "-" + Arch;
}

// BaseURL has to end with a slash, as none is added: "/ff/" leads to
// "/ff/9.0.2/ffmpeg-linux-x64.zip".
std::string Release::URL() const {
  return BaseURL + Version + "/ffmpeg-" + OS + "-" + Arch + ".zip";
}

Result<std::string> ManagedDir() {
  Result<std::string> config = platform::UserConfigDir();
  if (!config) return Fail(Errorf("ffmpegsetup: user config directory: %w", config.error()));
  return joinPath(joinPath(*config, "zelmar"), "bin");
}

std::vector<std::string> DefaultBundledDirs() {
  // Relative to the working directory, and the sole entry when the executable's own path is
  // unknown.
  std::vector<std::string> dirs = {"bin"};
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) return dirs;
  std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  dirs.push_back((dir / "bin").string());
  // Resolves ".." as text, without touching the disk: "/A/Contents/MacOS" leads to
  // "/A/Contents/Resources/bin", the layout of a macOS bundle.
  dirs.push_back((dir / ".." / "Resources" / "bin").lexically_normal().string());
  return dirs;
}

// Makes up to three runs, each with its own time limit, and stops at the first failure. Failures
// wrap ErrCapability but keep just the text of the inner error, so a caller has to look at its
// token to recognise a cancellation. The result is ffmpeg's version; ffprobe's may differ.
Result<std::string> ProbePair(const Context& ctx, const std::string& ffmpegPath,
                              const std::string& ffprobePath) {
  Result<std::string> version = runVersion(ctx, ffmpegPath);
  if (!version) {
    return Fail(Errorf("%w: ffmpeg: %s", ErrCapability(), version.error().Message()));
  }
  if (Result<std::string> probeVersion = runVersion(ctx, ffprobePath); !probeVersion) {
    return Fail(Errorf("%w: ffprobe: %s", ErrCapability(), probeVersion.error().Message()));
  }
  Result<std::string> filters = internal::runOutput(ctx, ffmpegPath, {"-hide_banner", "-filters"});
  if (!filters) {
    return Fail(Errorf("%w: listing filters: %s", ErrCapability(), filters.error().Message()));
  }
  if (!internal::hasAssFilter(*filters)) {
    return Fail(Errorf("%w: missing subtitle filter (ass)", ErrCapability()));
  }
  return *version;
}

Manager::Manager(ManagerOptions options)
    : managedDir_(std::move(options.ManagedDir)),
      goos_(options.GOOS.empty() ? std::string(RunningOS()) : std::move(options.GOOS)),
      goarch_(options.GOARCH.empty() ? std::string(RunningArch()) : std::move(options.GOARCH)),
      probe_(options.Probe ? std::move(options.Probe) : ProbeFunc(ProbePair)),
      lookPath_(options.LookPath
                    ? std::move(options.LookPath)
                    : LookPathFunc([](std::string_view name) { return platform::LookPath(name); })),
      httpClient_(options.HTTPClient ? std::move(options.HTTPClient) : DefaultHTTPClient()),
      release_(std::move(options.Release)),
      table_(std::move(options.Table)) {
  if (managedDir_.empty()) {
    if (Result<std::string> dir = ffmpegsetup::ManagedDir()) managedDir_ = *dir;
  }
  // Blank entries are dropped and the order is kept, since resolve takes the first usable folder.
  for (std::string& dir : options.BundledDirs) {
    if (!trimSpace(dir).empty()) bundledDirs_.push_back(std::move(dir));
  }
}

std::shared_ptr<Manager> NewManager(ManagerOptions options) {
  return std::make_shared<Manager>(std::move(options));
}

// A fixed release wins over a given table, and the table over the built-in lookup.
Result<Release> Manager::Release() const {
  if (release_) return *release_;
  if (table_) return ReleaseIn(*table_, goos_, goarch_);
  return ReleaseFor(goos_, goarch_);
}

model::ToolchainStatus Manager::Status(const Context& ctx) {
  return resolve(ctx);
}

// A folder without a pair leaves `reason` alone, so the message from an earlier rejected candidate
// survives; a failed probe overwrites it. `out` is written on success alone.
bool Manager::tryCandidate(const Context& ctx, const std::string& dir, std::string_view source,
                           std::string& reason, model::ToolchainStatus& out) {
  auto pair = internal::pairIn(dir, goos_);
  if (!pair) return false;
  Result<std::string> version = probeCached(ctx, pair->first, pair->second);
  if (!version) {
    reason = version.error().Message();
    logging::Warn("ffmpegsetup: candidate rejected",
                  {{"source", source}, {"dir", dir}, {"err", version.error()}});
    return false;
  }
  out = internal::readyStatus(pair->first, pair->second, *version, source);
  return true;
}

model::ToolchainStatus Manager::resolve(const Context& ctx) {
  std::string reason;
  model::ToolchainStatus found;
  // Having no release for this platform just skips the managed folder; the other places are still
  // searched.
  if (Result<ffmpegsetup::Release> release = Release()) {
    if (tryCandidate(ctx, joinPath(managedDir_, release->DirName()), "managed", reason, found)) {
      return found;
    }
  }
  for (const std::string& dir : bundledDirs_) {
    if (tryCandidate(ctx, dir, "bundled", reason, found)) return found;
  }
  // A missing ffmpeg keeps the reason gathered so far. "not found" is thus reported when no
  // candidate left a message.
  if (Result<std::string> ffmpeg = lookPath_("ffmpeg")) {
    if (Result<std::string> ffprobe = lookPath_("ffprobe"); !ffprobe) {
      reason = "ffprobe not found";
    } else if (Result<std::string> version = probeCached(ctx, *ffmpeg, *ffprobe); !version) {
      reason = version.error().Message();
    } else {
      return internal::readyStatus(*ffmpeg, *ffprobe, *version, "path");
    }
  }
  if (reason.empty()) reason = "not found";
  return internal::notReady(reason);
}

Result<std::string> Manager::probeCached(const Context& ctx, const std::string& ffmpegPath,
                                         const std::string& ffprobePath) {
  // Covers both files, so replacing either one leads to a new probe.
  std::string key = internal::fileIdentity(ffmpegPath) + "|" + internal::fileIdentity(ffprobePath);
  {
    std::lock_guard lock(probeMu_);
    if (auto it = probes_.find(key); it != probes_.end()) return it->second;
  }
  // Runs unlocked because it starts processes and may take long. Two threads may probe the same
  // pair at once; the later result then overwrites the earlier.
  Result<std::string> version = probe_(ctx, ffmpegPath, ffprobePath);
  // Failures are not cached, so a probe that was cancelled or timed out is tried again next time.
  if (!version) return version;
  std::lock_guard lock(probeMu_);
  probes_[key] = *version;
  return version;
}

void Manager::clearProbes() {
  // Declared before the lock, so the old entries are destroyed after the mutex is released.
  std::map<std::string, std::string> empty;
  std::lock_guard lock(probeMu_);
  probes_.swap(empty);
}

}  // namespace zelmar::ffmpegsetup
