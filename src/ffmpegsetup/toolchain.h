// Which FFmpeg/ffprobe pair the application uses: the release table of the
// managed toolchain, the search over candidate folders and the executable
// search path, the capability probe a pair must pass with its cache, and the
// managed download and installation.
//
// Thread safety: a Manager may be shared by any number of threads. Status may
// run at the same time as Install; installations run one after the other.
// Lock order: mu_ (a whole installation) before probeMu_ (the cache map only,
// never held while a tool runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffmpegsetup/http_doer.h"
#include "model/model.h"

namespace zelmar::ffmpegsetup {

// Sentinel errors, compared with Is through any wrapping.
const Error& ErrNotReady();          // "ffmpegsetup: ffmpeg is not ready"
const Error& ErrInstallFFmpeg();     // ErrNotReady + ": install FFmpeg in setup"
const Error& ErrNoDownload();        // "ffmpegsetup: no download for this platform"
const Error& ErrDownloadFailed();    // "ffmpegsetup: download failed"
const Error& ErrChecksumMismatch();  // "ffmpegsetup: archive checksum mismatch"
const Error& ErrCapability();        // "ffmpegsetup: toolchain capability check failed"
const Error& ErrUnsafeArchive();     // "ffmpegsetup: unsafe or invalid archive"

// Limits of the managed installation.
inline constexpr int64_t kMaxArchiveBytes = 167772160;     // 160 MiB downloaded
inline constexpr int64_t kMaxExecutableBytes = 104857600;  // 100 MiB per extracted tool
inline constexpr size_t kDownloadChunkBytes = 65536;
inline constexpr std::chrono::milliseconds kProgressInterval{100};
// How long one tool run of the capability probe may take.
inline constexpr std::chrono::seconds kProbeTimeLimit{15};

// One managed toolchain build.
struct Release {
  std::string Version = {};
  std::string OS = {};      // the archive's own platform word ("osx", "windows", "linux")
  std::string Arch = {};    // the archive's own architecture word ("arm64", "x64")
  std::string SHA256 = {};  // expected digest of the archive, 64 hexadecimal digits
  int64_t Size = 0;         // expected archive size in bytes
  // Folder of the archives, ending with "/"; the build setting unless a
  // caller (a test) points elsewhere.
  std::string BaseURL = std::string(ArchiveBaseURL());

  // "<Version>-<OS>-<Arch>", the folder name inside the managed folder.
  std::string DirName() const;
  // "<BaseURL><Version>/ffmpeg-<OS>-<Arch>.zip".
  std::string URL() const;

  // The archive base URL compiled into this build.
  static std::string_view ArchiveBaseURL();
};

// The release table entry of "goos/goarch". An unknown platform, and one
// whose entry has no digest in this build, fail with ErrNoDownload wrapped
// as "%w: goos/goarch".
Result<Release> ReleaseFor(std::string_view goos, std::string_view goarch);

// The sizes and digests of one build's archives, and where they lie: the
// variable columns of the release table. Keys are "goos/goarch"; a key
// without a digest has no download.
struct ReleaseDigest {
  std::string Key;
  std::string SHA256;
  int64_t Size = 0;
};
struct ReleaseTable {
  std::string BaseURL = {};  // ending with "/"
  std::vector<ReleaseDigest> Digests = {};
};

// The release table entry of "goos/goarch" with the sizes and digests of
// `table`; fails like ReleaseFor.
Result<Release> ReleaseIn(const ReleaseTable& table, std::string_view goos,
                          std::string_view goarch);

// The operating system and architecture words of the running build
// ("linux", "amd64"/"arm64").
std::string_view RunningOS();
std::string_view RunningArch();

// The default managed folder: <user config>/zelmar/bin.
Result<std::string> ManagedDir();

// The application's own candidate folders, in search order: "bin" in the
// working folder, <exe dir>/bin, <exe dir>/../Resources/bin; only "bin" when
// the executable's path is unknown.
std::vector<std::string> DefaultBundledDirs();

// The capability probe: (token, ffmpeg path, ffprobe path) -> FFmpeg version.
using ProbeFunc = std::function<Result<std::string>(const Context&, const std::string& ffmpegPath,
                                                    const std::string& ffprobePath)>;
// The executable search by name.
using LookPathFunc = std::function<Result<std::string>(std::string_view name)>;

// The standard probe: both tools answer "-version" with a parsable banner,
// and ffmpeg lists the ass filter. Every failure wraps ErrCapability, its
// cause carried only as text. Each tool run is limited to kProbeTimeLimit.
Result<std::string> ProbePair(const Context& ctx, const std::string& ffmpegPath,
                              const std::string& ffprobePath);

// A progress report of an installation. Each phase reports its own 0-to-1
// fraction.
struct Progress {
  model::ToolchainPhase Phase = {};
  double Pct = 0;
  bool Indeterminate = false;  // the total size is unknown
};
using ProgressFunc = std::function<void(const Progress&)>;

// Construction settings; every member may stay empty.
struct ManagerOptions {
  // Empty: ManagedDir(), or a relative path when that fails.
  std::string ManagedDir = {};
  // Entries empty after trimming white space are dropped.
  std::vector<std::string> BundledDirs = {};
  std::string GOOS = {};                            // empty: RunningOS()
  std::string GOARCH = {};                          // empty: RunningArch()
  ProbeFunc Probe = {};                             // empty: ProbePair
  LookPathFunc LookPath = {};                       // empty: platform::LookPath
  std::shared_ptr<const HTTPDoer> HTTPClient = {};  // empty: DefaultHTTPClient()
  // A fixed release; absent leaves the release table in force.
  std::optional<ffmpegsetup::Release> Release = {};
  // The sizes, digests and base URL of the release table (the
  // application's build settings); absent takes the ones compiled into
  // this package.
  std::optional<ReleaseTable> Table = {};
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});

  const std::string& ManagedDir() const { return managedDir_; }
  const std::vector<std::string>& BundledDirs() const { return bundledDirs_; }

  // The fixed release, else the table entry of this manager's platform.
  Result<ffmpegsetup::Release> Release() const;

  // Searches for a usable pair: the managed folder of the release, the
  // bundled folders, then the executable search path. Never fails; a
  // not-ready status says why in Reason.
  model::ToolchainStatus Status(const Context& ctx);

  // Downloads, verifies, extracts, probes and moves into place the managed
  // toolchain of the release, unless a working one is there already (then
  // nothing is reported). `onProgress` may be empty; it runs on this thread.
  // Errors: the release lookup's; the token's own error when cancelled;
  // ErrDownloadFailed, ErrChecksumMismatch, ErrUnsafeArchive or the probe's
  // error wrapped with detail; folder failures. Nothing of a failed
  // installation stays in the managed folder.
  Result<model::ToolchainStatus> Install(const Context& ctx, const ProgressFunc& onProgress);

 private:
  model::ToolchainStatus resolve(const Context& ctx);
  // Tries one candidate folder; true when it gave a usable pair.
  bool tryCandidate(const Context& ctx, const std::string& dir, std::string_view source,
                    std::string& reason, model::ToolchainStatus& out);
  Result<std::string> probeCached(const Context& ctx, const std::string& ffmpegPath,
                                  const std::string& ffprobePath);
  void clearProbes();
  std::optional<model::ToolchainStatus> capable(const Context& ctx, const std::string& dir);
  Result<std::string> download(const Context& ctx, const ffmpegsetup::Release& release,
                               const std::string& archivePath, const ProgressFunc& report);

  std::string managedDir_;
  std::vector<std::string> bundledDirs_;
  std::string goos_;
  std::string goarch_;
  ProbeFunc probe_;
  LookPathFunc lookPath_;
  std::shared_ptr<const HTTPDoer> httpClient_;
  std::optional<ffmpegsetup::Release> release_;
  std::optional<ReleaseTable> table_;

  std::mutex mu_;                              // held for a whole installation
  std::mutex probeMu_;                         // guards probes_
  std::map<std::string, std::string> probes_;  // pair identity -> FFmpeg version
};

std::shared_ptr<Manager> NewManager(ManagerOptions options = {});

}  // namespace zelmar::ffmpegsetup
