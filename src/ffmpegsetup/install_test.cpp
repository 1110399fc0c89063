/*
 * Runs whole installations against a local HTTP server and checks the returned status or error
 * text, the progress reports and what is left on disk. Most cases go through the InstallTest
 * fixture: a test builds a zip, serves it together with a release describing it, then calls
 * install, which creates the manager on first use. Since the manager takes the release and client
 * at that moment, a test that changes them must do so beforehand or reset the manager. The tests
 * at the end call extractPair, verifyArchive and promoteDir directly, without a server.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "ffmpegsetup/internal/archive.h"
#include "ffmpegsetup/testing/fixtures.h"
#include "ffmpegsetup/toolchain.h"
#include "testsupport/http_server.h"
#include "testsupport/log_capture.h"

namespace zelmar::ffmpegsetup {
namespace {

using testing::BuildZip;
using testing::PatchEntry;
using testing::TempDir;
using testsupport::Reply;
using TestServer = testsupport::TestHttpServer;
using testing::ZipEntry;

// Must equal what Release::URL() builds from the BaseURL "/ff/", version 9.0.2, linux and x64, or
// the server would have nothing at the requested path.
constexpr const char* kArchivePath = "/ff/9.0.2/ffmpeg-linux-x64.zip";
// The folder name expected from Release::DirName() for the same version and platform.
constexpr const char* kDirName = "9.0.2-linux-x64";

// Uses the system's own tools because Install runs the extracted pair. The licence is an extra
// entry that extraction should tolerate but not unpack.
std::vector<ZipEntry> realPair() {
  return {{.Name = "ffmpeg", .FromFile = testing::kSystemFFmpeg},
          {.Name = "ffprobe", .FromFile = testing::kSystemFFprobe},
          {.Name = "LICENSE.txt", .Content = "licence text\n"}};
}

// Sorted, as directory iteration has no fixed order. A folder that does not exist gives an empty
// list instead of an exception, so an empty result means nothing is left, not that the folder is
// there.
std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Looks for the prefix only, since mkdtemp picks the rest of the name.
bool anyStaging(const std::string& dir) {
  for (const std::string& n : folderNames(dir)) {
    if (n.starts_with(".staging-")) return true;
  }
  return false;
}

// std::to_string prints six decimals, so an indeterminate report at 0 reads
// "downloading:0.000000:? ", with a trailing blank after each entry.
std::string describe(const std::vector<Progress>& reports) {
  std::string out;
  for (const Progress& p : reports) {
    out += p.Phase + ":" + std::to_string(p.Pct) + (p.Indeterminate ? ":?" : "") + " ";
  }
  return out;
}

// A manager installing from the test server into a fresh managed folder;
// the release describes whatever archive the test serves.
class InstallTest : public ::testing::Test {
 protected:
  std::string managed() const { return tmp_ / "managed"; }
  std::string target() const { return managed() + "/" + kDirName; }

  // Builds the zip, serves `served` (the zip when empty) and describes the zip.
  std::string serveZip(const std::vector<ZipEntry>& entries, Reply reply = {}) {
    std::string zip = BuildZip(tmp_ / "built.zip", entries);
    serveBytes(zip, zip, std::move(reply));
    return zip;
  }

  // The release takes digest and size from `described`, the server sends `served`. Passing two
  // different strings makes an archive that does not match its release.
  void serveBytes(const std::string& described, const std::string& served, Reply reply = {}) {
    release_ = Release{.Version = "9.0.2",
                       .OS = "linux",
                       .Arch = "x64",
                       .SHA256 = Sha256Hex(described),
                       .Size = static_cast<int64_t>(described.size()),
                       .BaseURL = server_.URL("/ff/")};
    // Replaces any body the caller put in reply; only its other settings, such as pacing, survive.
    reply.Body = served;
    server_.Serve(kArchivePath, std::move(reply));
  }

  // Built on first use and then kept, with copies of client_ and release_ as they are at that
  // moment. Later changes to either have no effect until manager_ is reset. LookPath fails for
  // each name, so a lookup through it cannot turn up the system's tools.
  Manager& manager() {
    if (!manager_) {
      manager_ = NewManager(ManagerOptions{
          .ManagedDir = managed(),
          .GOOS = "linux",
          .GOARCH = "amd64",
          .LookPath = [](std::string_view) -> Result<std::string> { return Fail(ErrNotExist()); },
          .HTTPClient = client_,
          .Release = release_});
    }
    return *manager_;
  }

  Result<model::ToolchainStatus> install(const Context& ctx = Context::Background()) {
    // Cleared per call, so a second install that reports nothing leaves the list empty.
    reports_.clear();
    return manager().Install(ctx, [this](const Progress& p) { reports_.push_back(p); });
  }

  TempDir tmp_;
  TestServer server_;
  Release release_;
  std::shared_ptr<const HTTPDoer> client_;  // empty: the default client
  std::shared_ptr<Manager> manager_;
  std::vector<Progress> reports_;
};

TEST_F(InstallTest, InstallsTheManagedPairAndASecondInstallReportsNothing) {
  std::string zip = serveZip(realPair());
  testsupport::LogCapture logs;
  Result<model::ToolchainStatus> got = install();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Ready);
  EXPECT_EQ(got->Source, "managed");
  EXPECT_EQ(got->FFmpegPath, target() + "/ffmpeg");
  EXPECT_EQ(got->FFprobePath, target() + "/ffprobe");
  EXPECT_TRUE(got->Reason.empty());
  // The expected version comes from probing the system's tools, because it depends on the machine
  // running the test.
  Result<std::string> version =
      ProbePair(Context::Background(), testing::kSystemFFmpeg, testing::kSystemFFprobe);
  ASSERT_TRUE(version);
  EXPECT_EQ(got->Version, *version);
  EXPECT_EQ(server_.LastAccept(), "application/octet-stream");
  std::string lines = logs.Take();
  // The random part of the staging name sits in the middle of this log line, so it is matched in
  // two pieces, before and after it.
  EXPECT_NE(lines.find("level=INFO msg=\"ffmpegsetup: archive verified\" path=" + managed() +
                       "/.staging-"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("/archive.zip bytes=" + std::to_string(zip.size()) + "\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("level=INFO msg=\"ffmpegsetup: installed managed toolchain\" "
                       "version=9.0.2 target=linux/x64 dir=" +
                       target() + " ffmpegVersion=" + *version + "\n"),
            std::string::npos)
      << lines;

  // Only the two tools, executable, and nothing else left in the managed folder.
  EXPECT_EQ(folderNames(target()), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  // Neither the staging folder nor an .old- folder may remain beside the target.
  EXPECT_EQ(folderNames(managed()), (std::vector<std::string>{kDirName}));
  EXPECT_EQ(testing::ReadFile(got->FFmpegPath), testing::ReadFile(testing::kSystemFFmpeg));
  struct stat st {};
  ASSERT_EQ(::stat(got->FFmpegPath.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front().Phase, "downloading");
  EXPECT_EQ(reports_.front().Pct, 0);
  // Counted from the end because the number of fractions in between depends on timing. The last
  // three are the closing 1 from finish, then verifying and extracting.
  EXPECT_EQ(reports_[reports_.size() - 3].Phase, "downloading");
  EXPECT_EQ(reports_[reports_.size() - 3].Pct, 1);
  EXPECT_EQ(reports_[reports_.size() - 2].Phase, "verifying");
  EXPECT_EQ(reports_.back().Phase, "extracting");
  for (const Progress& p : reports_) EXPECT_FALSE(p.Indeterminate);

  // The same manager finds the pair capable and returns before its first report, so the list stays
  // empty and the server has still been asked once.
  Result<model::ToolchainStatus> again = install();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *got);
  EXPECT_TRUE(reports_.empty()) << describe(reports_);
  EXPECT_EQ(server_.Hits(kArchivePath), 1);

  // Discovery finds the managed pair first.
  EXPECT_EQ(manager().Status(Context::Background()), *got);
}

TEST_F(InstallTest, FollowsRedirects) {
  std::string zip = BuildZip(tmp_ / "built.zip", realPair());
  serveBytes(zip, zip);
  server_.Serve("/ff/9.0.2/moved.zip", Reply{.Body = zip});
  // Served after serveBytes, so the archive path now answers with the redirect. The new location
  // has the same scheme, host and port, which is what makes it acceptable.
  server_.Serve(
      kArchivePath,
      Reply{.Status = 302, .Reason = "Found", .Location = server_.URL("/ff/9.0.2/moved.zip")});
  Result<model::ToolchainStatus> got = install();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(server_.Hits("/ff/9.0.2/moved.zip"), 1);
}

// The digest is fixed, but the archive is fetched from the configured host
// only, and plain HTTP only where the build allows it (loopback, with the
// insecure-local flag).
TEST_F(InstallTest, RedirectsStayOnTheArchiveHostAndPlainHTTPOnlyWhereAllowed) {
  std::string zip = BuildZip(tmp_ / "built.zip", realPair());
  TestServer elsewhere;
  elsewhere.Serve("/ff/9.0.2/moved.zip", Reply{.Body = zip});
  const std::string url = server_.URL(kArchivePath);
  // Reaches the same server on the same port and differs in the host name alone, showing that
  // names are compared and not where they lead.
  const std::string otherName = "http://localhost:" + std::to_string(server_.Port()) + kArchivePath;
  struct Case {
    std::string name;
    std::string location;  // where the archive URL redirects; empty serves it
    bool allowHTTP;
    std::string want;
  };
  // The first two allow plain HTTP, so that the redirect is what gets refused; the last has no
  // redirect and fails on the archive URL itself.
  const Case cases[] = {
      {"another port", elsewhere.URL("/ff/9.0.2/moved.zip"), true,
       url + ": redirect to another host refused: " + elsewhere.URL("/ff/9.0.2/moved.zip")},
      {"another host name", otherName, true,
       url + ": redirect to another host refused: " + otherName},
      {"plain HTTP in a release build", "", false, url + ": plain HTTP is refused: " + url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serveBytes(zip, zip);
    if (!c.location.empty()) {
      server_.Serve(kArchivePath, Reply{.Status = 302, .Reason = "Found", .Location = c.location});
    }
    client_ = NewHTTPClient({.AllowLoopbackHTTP = c.allowHTTP});
    // The manager of the previous case still holds that case's client, so a new one must be built.
    manager_.reset();
    Result<model::ToolchainStatus> got = install();
    ASSERT_FALSE(got);
    // No head arrives in these cases, so download puts the URL in front of the client's message;
    // it therefore appears twice in the plain HTTP case.
    EXPECT_EQ(got.error().Message(), "ffmpegsetup: download failed: " + c.want);
    EXPECT_TRUE(Is(got.error(), ErrDownloadFailed()));
    EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
  }
  // Refused before a connection is made: the other server saw no request in any of the cases.
  EXPECT_EQ(elsewhere.Hits("/ff/9.0.2/moved.zip"), 0);
}

TEST_F(InstallTest, WithoutADeclaredLengthReportsOneIndeterminateDownload) {
  // Several pieces arrive, yet none may produce a fraction, as there is no total to divide by.
  serveZip(realPair(), Reply{.DeclareLength = false, .ChunkBytes = 32768});
  Result<model::ToolchainStatus> got = install();
  ASSERT_TRUE(got) << got.error().Message();
  // One report from Install before the request, one from the response head marked indeterminate,
  // then verifying and extracting. The closing 1 is left out too when no length was declared.
  ASSERT_EQ(reports_.size(), 4u) << describe(reports_);
  EXPECT_EQ(describe(reports_),
            "downloading:0.000000 downloading:0.000000:? verifying:1.000000 extracting:1.000000 ");
}

TEST_F(InstallTest, ServerErrorNamesTheURLAndStatusLine) {
  serveZip(realPair());
  // Replaces the zip served above. The body "gone" must not matter: the head is refused first, and
  // that error comes back without a transport prefix.
  server_.Serve(kArchivePath, Reply{.Status = 404, .Reason = "Not Found", .Body = "gone"});
  Result<model::ToolchainStatus> got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ffmpegsetup: download failed: " + server_.URL(kArchivePath) +
                                       " returned 404 Not Found");
  EXPECT_TRUE(Is(got.error(), ErrDownloadFailed()));
  EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
}

TEST_F(InstallTest, UnreachableServerIsADownloadFailure) {
  serveZip(realPair());
  // Changed before the first install builds the manager. Nothing is expected to listen on port 1,
  // so the connection fails before a head arrives and the message names the URL.
  release_.BaseURL = "http://127.0.0.1:1/ff/";
  Result<model::ToolchainStatus> got = install();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with(
      "ffmpegsetup: download failed: http://127.0.0.1:1/ff/9.0.2/ffmpeg-linux-x64.zip: "))
      << got.error().Message();
  EXPECT_TRUE(Is(got.error(), ErrDownloadFailed()));
}

TEST_F(InstallTest, BodyCutShortIsAReadFailure) {
  std::string zip = BuildZip(tmp_ / "built.zip", realPair());
  serveBytes(zip, zip);
  // Claims the whole archive, sends half, then closes the connection.
  TestServer cutShort([&zip](const testsupport::ReceivedRequest&) {
    // The head is complete and its status is fine, so the failure comes after headSeen_ is set and
    // is worded as a reading failure rather than with the URL.
    return testsupport::ScriptedResponse{
        .Body = zip.substr(0, zip.size() / 2), .DeclaredLength = zip.size(), .Reason = "OK"};
  });
  release_.BaseURL = cutShort.URL("/ff/");
  Result<model::ToolchainStatus> got = install();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("ffmpegsetup: download failed: reading response: "))
      << got.error().Message();
  EXPECT_TRUE(Is(got.error(), ErrDownloadFailed()));
  EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
}

TEST_F(InstallTest, ArchiveLargerThanTheCapIsCutOff) {
  serveZip(realPair());
  // One byte over is the smallest body that fails. The release still describes the small zip, so
  // this message also shows that the cap stops the download before verification compares sizes.
  server_.Serve(kArchivePath, Reply{.ZeroBytes = kMaxArchiveBytes + 1});
  Result<model::ToolchainStatus> got = install();
  ASSERT_FALSE(got);
  // 167772160 is 160 * 1024 * 1024. The text is the receiver's own refusal, passed on unchanged.
  EXPECT_EQ(got.error().Message(), "ffmpegsetup: download failed: archive exceeds 167772160 bytes");
  EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
}

// Each case leaves exactly one thing wrong, so the message tells which check refused it.
TEST_F(InstallTest, SizeIsCheckedBeforeTheDigest) {
  std::string zip = BuildZip(tmp_ / "built.zip", realPair());
  struct Case {
    std::string name;
    std::string served;
    std::string digest;  // the release's
    std::string wantMessage;
  };
  // Its digest is given to the release below, so only the size can fail: one byte more than the
  // release states.
  std::string longer = zip + "x";
  std::string other = zip;
  // Flips bits of one byte in the middle; the length stays the same and only the digest can fail.
  other[other.size() / 2] ^= 0x55;
  const Case cases[] = {
      {"one byte over, digest of what is served", longer, Sha256Hex(longer),
       "ffmpegsetup: archive checksum mismatch: got " + std::to_string(zip.size() + 1) +
           " bytes, expected " + std::to_string(zip.size())},
      {"right size, other digest", other, Sha256Hex(zip),
       "ffmpegsetup: archive checksum mismatch: got " + Sha256Hex(other) + ", expected " +
           Sha256Hex(zip)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serveBytes(zip, c.served);
    // Overrides the digest serveBytes has just derived from zip, before the new manager copies the
    // release.
    release_.SHA256 = c.digest;
    manager_.reset();
    Result<model::ToolchainStatus> got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.wantMessage);
    EXPECT_TRUE(Is(got.error(), ErrChecksumMismatch()));
    EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
  }
}

TEST_F(InstallTest, UppercaseDigestStillMatches) {
  std::string zip = serveZip(realPair());
  // Changes only the release's side; the measured digest keeps its own letter case, so the
  // comparison must ignore it.
  for (char& ch : release_.SHA256) ch = static_cast<char>(std::toupper(ch));
  Result<model::ToolchainStatus> got = install();
  ASSERT_TRUE(got) << got.error().Message();
}

// Archives that must be refused as a whole, with nothing left behind.
TEST_F(InstallTest, UnsafeOrIncompleteArchivesAreRefused) {
  // 1 MiB past the cap, so inflating it would overrun the limit if the copy were not stopped. It
  // is a sparse file, which keeps the large input cheap on disk.
  std::string bomb = testing::SparseZeros(tmp_, "zeros", kMaxExecutableBytes + 1024 * 1024);
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string patchFrom, patchTo;        // same-length rename in the finished zip
    std::optional<uint32_t> declaredSize;  // with the rename, a lying size
    // The part after the common prefix. Entry names are quoted with escapes, so a backslash in a
    // name shows up doubled in the message.
    std::string wantSuffix;
  };
  const ZipEntry ffmpeg{.Name = "ffmpeg", .FromFile = testing::kSystemFFmpeg};
  const ZipEntry ffprobe{.Name = "ffprobe", .FromFile = testing::kSystemFFprobe};
  // The cases cover names, entry types, duplicates, missing tools and sizes. The zero-byte ffprobe
  // passes extraction and is refused afterwards by Install, when pairIn finds no usable pair. A
  // patch with equal names changes only the declared size: 104857601 is 100 * 1024 * 1024 + 1, one
  // over the cap, while 10 passes that check and leaves it to the copy to stop.
  const Case cases[] = {
      {"subfolder",
       {{.Name = "bin/ffmpeg", .FromFile = testing::kSystemFFmpeg},
        {.Name = "bin/ffprobe", .FromFile = testing::kSystemFFprobe}},
       "",
       "",
       {},
       "unexpected entry \"bin/ffmpeg\""},
      {"backslash path",
       {ffmpeg, ffprobe, {.Name = "x\\y", .Content = "z"}},
       "",
       "",
       {},
       "unexpected entry \"x\\\\y\""},
      {"dot-dot",
       {{.Name = "..ffmpeg", .Content = "z"}, ffmpeg, ffprobe},
       "",
       "",
       {},
       "unexpected entry \"..ffmpeg\""},
      {"symlink",
       {{.Name = "ffmpeg", .Content = "/usr/bin/ffmpeg", .Mode = S_IFLNK | 0777}, ffprobe},
       "",
       "",
       {},
       "unsupported entry \"ffmpeg\""},
      {"folder type",
       {ffmpeg, ffprobe, {.Name = "docs", .Mode = S_IFDIR | 0755}},
       "",
       "",
       {},
       "unsupported entry \"docs\""},
      {"duplicate",
       {ffmpeg, {.Name = "ffmpeX", .Content = "second"}, ffprobe},
       "ffmpeX",
       "ffmpeg",
       {},
       "duplicate entry \"ffmpeg\""},
      {"missing ffprobe",
       {ffmpeg, {.Name = "README", .Content = "x"}},
       "",
       "",
       {},
       "missing ffprobe"},
      {"zero-byte ffprobe",
       {ffmpeg, {.Name = "ffprobe", .Content = ""}},
       "",
       "",
       {},
       "required executables missing after extraction"},
      {"declared size over the cap",
       {ffmpeg, ffprobe},
       "ffprobe",
       "ffprobe",
       uint32_t{kMaxExecutableBytes + 1},
       "ffprobe expands to 104857601 bytes"},
      {"declares 10 bytes, expands past the cap",
       {{.Name = "ffmpeg", .FromFile = bomb}, ffprobe},
       "ffmpeg",
       "ffmpeg",
       uint32_t{10},
       "ffmpeg exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = BuildZip(tmp_ / "built.zip", c.entries);
    // Patched before serving, so the release describes the altered bytes. Verification passes and
    // the refusal comes from the extraction stage.
    if (!c.patchFrom.empty()) PatchEntry(zip, c.patchFrom, c.patchTo, c.declaredSize);
    serveBytes(zip, zip);
    // Each case has its own digest and size, which a kept manager would not pick up.
    manager_.reset();
    Result<model::ToolchainStatus> got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "ffmpegsetup: unsafe or invalid archive: " + c.wantSuffix);
    EXPECT_TRUE(Is(got.error(), ErrUnsafeArchive()));
    // Even cases that fail after ffmpeg was unpacked leave nothing, because the output lies inside
    // the staging folder.
    EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
  }
}

// The probe of the extracted pair is not the cached one, and its error
// comes back as it is; nothing is moved into place.
TEST_F(InstallTest, ExtractedPairThatFailsTheProbeIsNotMovedIntoPlace) {
  // A script that runs and exits normally but prints no version banner, so the pair is present and
  // executable and only the probe can reject it.
  const std::string noBanner = "#!/bin/sh\necho no banner here\n";
  serveZip({{.Name = "ffmpeg", .Content = noBanner}, {.Name = "ffprobe", .Content = noBanner}});
  Result<model::ToolchainStatus> got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "ffmpegsetup: toolchain capability check failed: ffmpeg: version banner missing");
  EXPECT_TRUE(Is(got.error(), ErrCapability()));
  // The probe has no phase of its own, so extracting stays the last report although extraction
  // succeeded.
  EXPECT_EQ(reports_.back().Phase, "extracting");
  EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
}

TEST_F(InstallTest, CancellingASlowDownloadRemovesTheStaging) {
  std::string zip = BuildZip(tmp_ / "built.zip", realPair());
  // Small delayed pieces stretch the transfer, so that a fraction between 0 and 1 is reported
  // while most of the body is still to come.
  serveBytes(zip, zip, Reply{.ChunkBytes = 4096, .ChunkDelay = std::chrono::milliseconds(20)});
  CancelableContext ctx = WithCancel(Context::Background());
  bool sawStaging = false;
  // Cancels from inside the callback, on the thread of the download. The writer sees the ended
  // token at the next piece, and download returns the token's error instead of a download failure.
  Result<model::ToolchainStatus> got = manager().Install(ctx.ctx, [&](const Progress& p) {
    if (p.Phase == "downloading" && p.Pct > 0 && p.Pct < 1) {
      // Looked up while the download runs; without it, the empty folder at the end could also mean
      // that staging was never created.
      sawStaging = anyStaging(managed());
      ctx.cancel();
    }
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled())) << got.error().Message();
  EXPECT_TRUE(sawStaging);
  EXPECT_EQ(folderNames(managed()), std::vector<std::string>{});
}

TEST_F(InstallTest, DownloadFractionsRiseAtMostEveryHundredMilliseconds) {
  std::string zip = BuildZip(tmp_ / "built.zip", realPair());
  // 16384 bytes every 15 ms puts about six pieces into one 100 ms interval, so most pieces must go
  // unreported.
  serveBytes(zip, zip, Reply{.ChunkBytes = 16384, .ChunkDelay = std::chrono::milliseconds(15)});
  std::vector<std::pair<std::chrono::steady_clock::time_point, double>> fractions;
  Result<model::ToolchainStatus> got =
      manager().Install(Context::Background(), [&](const Progress& p) {
        // Leaves out the opening 0 and the closing 1, which are sent regardless of the interval.
        if (p.Phase == "downloading" && p.Pct > 0 && p.Pct < 1) {
          fractions.emplace_back(std::chrono::steady_clock::now(), p.Pct);
        }
      });
  ASSERT_TRUE(got) << got.error().Message();
  // With fewer than two fractions the loop below would compare nothing and pass emptily.
  ASSERT_GE(fractions.size(), 2u);
  for (size_t i = 1; i < fractions.size(); ++i) {
    EXPECT_GE(fractions[i].first - fractions[i - 1].first, kProgressInterval);
    EXPECT_GT(fractions[i].second, fractions[i - 1].second);
  }
}

TEST_F(InstallTest, StaleStagingIsRemovedAndOldFoldersLeftAlone) {
  serveZip(realPair());
  // Stands for what an interrupted installation leaves behind: a folder with the staging prefix
  // and a partial archive.
  tmp_.write("managed/.staging-crashed/archive.zip", "partial");
  // Has the prefix but is a plain file, and the sweep takes folders only, so it must survive.
  tmp_.write("managed/.staging-file", "not a folder");
  // Lacks the staging prefix. promoteDir removes just the folder it moved aside itself, so this
  // one stays as well.
  tmp_.write("managed/9.0.2-linux-x64.old-123/ffmpeg", "old");
  Result<model::ToolchainStatus> got = install();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(folderNames(managed()),
            (std::vector<std::string>{".staging-file", kDirName, "9.0.2-linux-x64.old-123"}));
}

TEST_F(InstallTest, BrokenPreviousTargetIsReplaced) {
  serveZip(realPair());
  // An empty ffmpeg and an ffprobe that exits with 1 make the existing pair unusable, so Install
  // goes on to download rather than returning it. The leftover file would survive if the new tools
  // were merely copied in.
  tmp_.write(std::string("managed/") + kDirName + "/ffmpeg", "", 0755);
  tmp_.write(std::string("managed/") + kDirName + "/ffprobe", "#!/bin/sh\nexit 1\n", 0755);
  tmp_.write(std::string("managed/") + kDirName + "/leftover", "from the old one");
  // Held open, the old folder shows whether it was removed as a whole
  // rather than written over.
  int oldDir = ::open(target().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(oldDir, 0);
  Result<model::ToolchainStatus> got = install();
  struct stat old {};
  // Asks the descriptor, not the path: after the install the path names the new folder, while the
  // descriptor still refers to the old one.
  ASSERT_EQ(::fstat(oldDir, &old), 0);
  ::close(oldDir);
  // No links left means the old folder itself was deleted; had it been reused or only renamed, the
  // count would be above zero.
  EXPECT_EQ(old.st_nlink, 0u);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(folderNames(target()), (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_EQ(folderNames(managed()), (std::vector<std::string>{kDirName}));
}

TEST_F(InstallTest, WithoutADownloadForThePlatform) {
  // The release cannot be determined for this platform, and that is settled before the managed
  // folder is created. The empty progress callback is allowed, as Install wraps it.
  Manager m(ManagerOptions{.ManagedDir = managed(), .GOOS = "plan9", .GOARCH = "amd64"});
  Result<model::ToolchainStatus> got = m.Install(Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ffmpegsetup: no download for this platform: plan9/amd64");
  EXPECT_FALSE(std::filesystem::exists(managed()));
}

TEST_F(InstallTest, ManagedFolderThatIsAFileFails) {
  serveZip(realPair());
  // Takes the folder's name with a plain file, so mkdirAll cannot succeed. The failure comes
  // before staging and the request.
  tmp_.write("managed", "a file where the folder goes");
  Result<model::ToolchainStatus> got = install();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("ffmpegsetup: creating managed directory: "))
      << got.error().Message();
}

TEST(ExtractPair, StopsInflatingOneBytePastTheCap) {
  TempDir tmp;
  std::string zeros = testing::SparseZeros(tmp, "zeros", kMaxExecutableBytes + 1024 * 1024);
  std::string zip = BuildZip(tmp / "bomb.zip", {{.Name = "ffmpeg", .FromFile = zeros},
                                                {.Name = "ffprobe", .Content = "x"}});
  // The declared size of 10 gets past the check on declared sizes, so only counting the inflated
  // bytes can stop the copy.
  PatchEntry(zip, "ffmpeg", "ffmpeg", 10);
  // PatchEntry changes the string in memory; the file has to be written again for extractPair to
  // see it.
  testing::WriteFile(tmp / "bomb.zip", zip);
  Error err = internal::extractPair(tmp / "bomb.zip", tmp / "out", "linux");
  EXPECT_EQ(err.Message(), "ffmpegsetup: unsafe or invalid archive: ffmpeg exceeds size limit");
  // 104857600 bytes are allowed, and one more is enough to know the limit is broken. The remaining
  // megabyte is not inflated.
  EXPECT_EQ(std::filesystem::file_size(tmp / "out/ffmpeg"), uint64_t{104857601});
  // ffprobe comes second in the archive and is not reached, since the first failure ends the
  // extraction.
  EXPECT_FALSE(std::filesystem::exists(tmp / "out/ffprobe"));
}

TEST(ExtractPair, WindowsNamesAndDamagedArchives) {
  TempDir tmp;
  BuildZip(tmp / "win.zip", {{.Name = "ffmpeg.exe", .Content = "a"},
                             {.Name = "ffprobe.exe", .Content = "b"},
                             {.Name = "ffmpeg", .Content = "ignored on windows"}});
  // An Error is true when it holds a failure, so ASSERT_FALSE here asserts success. For Windows
  // the names carry .exe, and the plain ffmpeg is passed over like other extra files.
  ASSERT_FALSE(internal::extractPair(tmp / "win.zip", tmp / "win", "windows"));
  EXPECT_EQ(folderNames(tmp / "win"), (std::vector<std::string>{"ffmpeg.exe", "ffprobe.exe"}));

  tmp.write("junk.zip", "this is not a zip archive at all");
  Error err = internal::extractPair(tmp / "junk.zip", tmp / "junk", "linux");
  EXPECT_TRUE(
      err.Message().starts_with("ffmpegsetup: unsafe or invalid archive: opening archive: "))
      << err.Message();
  // The archive is opened before the output folder is made, so junk input leaves no folder behind.
  EXPECT_FALSE(std::filesystem::exists(tmp / "junk"));

  // A corrupted deflate stream fails while copying.
  std::string zip =
      BuildZip(tmp / "bad.zip", {{.Name = "ffmpeg", .FromFile = testing::kSystemFFmpeg},
                                 {.Name = "ffprobe", .Content = "b"}});
  // Overwrites bytes 200 to 3999, within the data of the first entry. The length is unchanged and
  // the zip's directory at the end stays readable, so opening succeeds and the damage shows only
  // on inflating.
  for (size_t i = 200; i < 4000; ++i) zip[i] = static_cast<char>(0xff);
  testing::WriteFile(tmp / "bad.zip", zip);
  err = internal::extractPair(tmp / "bad.zip", tmp / "bad", "linux");
  EXPECT_TRUE(
      err.Message().starts_with("ffmpegsetup: unsafe or invalid archive: extracting ffmpeg: "))
      << err.Message();
}

// The path names no real file and need not, as verifyArchive works from the measurement alone. The
// two accepted forms differ only in the letter case of the digest.
TEST(VerifyArchive, MeasurementForms) {
  Release r{.SHA256 = std::string(64, 'a'), .Size = 5};
  struct Case {
    std::string measurement;
    std::string want;  // empty: success
  };
  // In "abc:6" both parts are wrong, and the size is the one reported because it is compared
  // first.
  const Case cases[] = {
      {std::string(64, 'a') + ":5", ""},
      {std::string(64, 'A') + ":5", ""},
      {"nocolon", "ffmpegsetup: archive checksum mismatch: unreadable measurement"},
      {"abc:x5", "ffmpegsetup: archive checksum mismatch: unreadable size"},
      {"abc:", "ffmpegsetup: archive checksum mismatch: unreadable size"},
      {"abc:6", "ffmpegsetup: archive checksum mismatch: got 6 bytes, expected 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.measurement);
    EXPECT_EQ(internal::verifyArchive("/a.zip", r, c.measurement).Message(), c.want);
  }
}

TEST(PromoteDir, RestoresThePreviousFolderWhenTheMoveFails) {
  TempDir tmp;
  tmp.write("dst/ffmpeg", "old");
  // The source does not exist, so dst has already been moved aside when the second rename fails,
  // and the old content must come back under its own name.
  Error err = internal::promoteDir(tmp / "missing", tmp / "dst");
  EXPECT_TRUE(err.Message().starts_with("ffmpegsetup: activating toolchain: ")) << err.Message();
  EXPECT_EQ(testing::ReadFile(tmp / "dst/ffmpeg"), "old");
  // The aside name is gone too: the folder was renamed back, not copied.
  EXPECT_EQ(folderNames(tmp.path()), (std::vector<std::string>{"dst"}));

  tmp.write("src/ffmpeg", "new");
  // The same call with a real source: the old folder is replaced, then deleted, and src itself
  // disappears because it was renamed.
  ASSERT_FALSE(internal::promoteDir(tmp / "src", tmp / "dst"));
  EXPECT_EQ(testing::ReadFile(tmp / "dst/ffmpeg"), "new");
  EXPECT_EQ(folderNames(tmp.path()), (std::vector<std::string>{"dst"}));
}

}  // namespace
}  // namespace zelmar::ffmpegsetup
