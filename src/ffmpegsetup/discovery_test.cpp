/*
 * Checks how the package finds, probes and names an ffmpeg/ffprobe pair, from the small parsing
 * helpers up to a whole search. Most search tests fill a fresh TempDir with shell scripts or
 * links, build a Manager over it with managerIn, and compare the ToolchainStatus that Status
 * returns. Scripts that append to a counter let the cache tests count tool starts. ProbePair is
 * also called directly to pin its error texts and its time-out, and the release tests cover
 * download names, URLs and refusals. Some tests run the system's own ffmpeg and ffprobe, so both
 * must be installed.
 */
#include "ffmpegsetup/internal/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ffmpegsetup/testing/fixtures.h"
#include "ffmpegsetup/toolchain.h"
#include "platform/folders.h"
#include "testsupport/log_capture.h"

namespace zelmar::ffmpegsetup {
namespace {

using testing::CountingPair;
using testing::Starts;
using testing::TempDir;

// A lookup that searches only the given folders.
LookPathFunc searchIn(std::string path) {
  // The path is captured by copy, because the returned function is called long after the parameter
  // is gone.
  return [path](std::string_view name) { return platform::LookPathIn(name, path); };
}

// Builds a manager whose results don't depend on the host: platform, release and search path are
// all given. The fixed release makes the managed pair's folder "managed/9.0.2-linux-x64" under the
// temp folder, which is the name the tests below fill. Folders passed in need not exist; the tests
// use "nowhere" for a path that finds nothing.
Manager managerIn(const TempDir& tmp, std::vector<std::string> bundled, std::string searchPath) {
  return Manager(
      ManagerOptions{.ManagedDir = tmp / "managed",
                     .BundledDirs = std::move(bundled),
                     .GOOS = "linux",
                     .GOARCH = "amd64",
                     .LookPath = searchIn(std::move(searchPath)),
                     .Release = Release{.Version = "9.0.2", .OS = "linux", .Arch = "x64"}});
}

// Fields are split at blanks and tabs, and the search stays on the first line that has text. An
// ASSERT that fails ends the whole test, so later cases don't run; the trace names the case that
// stopped it.
TEST(VersionBanner, TakesTheWordAfterTheFirstVersionField) {
  struct Case {
    std::string_view output;
    std::string_view want;  // empty: "version banner missing"
  };
  // In "version a version b" the first "version" decides, giving "a". In "ffmpeg version\n7.1\n"
  // nothing follows the word on its own line, and the 7.1 below must not be picked up, so the
  // result is an error.
  const Case cases[] = {
      {"ffmpeg version 7.1.1 Copyright (c) 2000-2025\nbuilt with gcc\n", "7.1.1"},
      {"\n\n  ffprobe version n6.0-3 Copyright\n", "n6.0-3"},
      {"ffmpeg\tversion\t5.1.9-0+deb12u1\n", "5.1.9-0+deb12u1"},
      {"version a version b\n", "a"},
      {"ffmpeg has no such version\nversion 1.0\n", ""},  // only on the first line
      {"ffmpeg version\n7.1\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Result<std::string> got = internal::parseVersionBanner(c.output);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "version banner missing");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The match is exact and case-sensitive: "subtitles_ass", "assx" and "ASS" all fail. A substring
// search would accept an ffmpeg that can't render ASS subtitles.
TEST(AssFilter, CountsOnlyAWholeField) {
  struct Case {
    std::string_view output;
    bool want;
  };
  // The "ass" line of the fourth case has no flags and no other column, so the word counts
  // wherever it stands in a line, and on later lines too.
  const Case cases[] = {
      {" ... ass               V->V       Render ASS subtitles\n", true},
      {"T.. subtitles_ass V->V\n ... assx V->V\n", false},
      {"Filters:\n ... ASS V->V\n", false},
      {" ... overlay VV->V\nass\n", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(internal::hasAssFilter(c.output), c.want);
  }
}

// The link points at the non-empty "tool", which is accepted by its own name. Its refusal
// therefore shows that the link itself is examined, not its target.
TEST(RegularFile, RefusesLinksEmptyFilesAndFolders) {
  TempDir tmp;
  std::string file = tmp.write("tool", "x");
  std::string empty = tmp.write("empty", "");
  ASSERT_EQ(::symlink(file.c_str(), (tmp / "link").c_str()), 0);
  std::filesystem::create_directory(tmp / "folder");
  EXPECT_TRUE(internal::regularFile(file));
  EXPECT_FALSE(internal::regularFile(empty));
  EXPECT_FALSE(internal::regularFile(tmp / "link"));
  EXPECT_FALSE(internal::regularFile(tmp / "folder"));
  EXPECT_FALSE(internal::regularFile(tmp / "missing"));
}

// The identity is path, modification time in UTC and size, joined by colons. The probe cache
// relies on such a change to notice a replaced tool.
TEST(FileIdentity, ChangesWithTimeAndSizeAndFollowsLinks) {
  TempDir tmp;
  std::string file = tmp.write("tool", "abc");
  // The first element sets the access time, the second the modification time. 1700000000 seconds
  // is 2023-11-14T22:13:20 UTC, and 500000000 ns adds half a second, printed as ".5" without
  // trailing zeros. The final 3 in the expected text is the length of "abc".
  struct timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(internal::fileIdentity(file), file + ":2023-11-14T22:13:20.5Z:3");
  ASSERT_EQ(::symlink(file.c_str(), (tmp / "link").c_str()), 0);
  // The link keeps its own path in the identity but takes time and size from the target, so
  // replacing the target changes the identity of the link as well.
  EXPECT_EQ(internal::fileIdentity(tmp / "link"), tmp / "link" + ":2023-11-14T22:13:20.5Z:3");
  // With nothing to stat, the identity falls back to the bare path instead of failing.
  EXPECT_EQ(internal::fileIdentity(tmp / "missing"), tmp / "missing");
}

// Package managers often install tools as links, so a pair on the search path may be linked, while
// a bundled or managed folder must hold real files.
TEST(Discovery, SymlinkedPairIsPassedOverInAFolderButAcceptedOnThePath) {
  TempDir tmp;
  for (std::string dir : {"bundled", "path"}) {
    std::filesystem::create_directories(tmp / dir);
    // The links lead to working system tools, so a refusal can only come from their being links,
    // not from a failed probe.
    ASSERT_EQ(::symlink(testing::kSystemFFmpeg, (tmp / (dir + "/ffmpeg")).c_str()), 0);
    ASSERT_EQ(::symlink(testing::kSystemFFprobe, (tmp / (dir + "/ffprobe")).c_str()), 0);
  }

  model::ToolchainStatus onlyBundled =
      managerIn(tmp, {tmp / "bundled"}, tmp / "nowhere").Status(Context::Background());
  EXPECT_FALSE(onlyBundled.Ready);
  // A pair that had been probed and rejected would leave a capability error here. Plain "not
  // found" shows that the linked pair didn't count as a candidate at all.
  EXPECT_EQ(onlyBundled.Reason, "not found");

  model::ToolchainStatus withPath =
      managerIn(tmp, {tmp / "bundled"}, tmp / "path").Status(Context::Background());
  ASSERT_TRUE(withPath.Ready) << withPath.Reason;
  EXPECT_EQ(withPath.Source, "path");
  // The reported paths are those of the links, not the places they resolve to.
  EXPECT_EQ(withPath.FFmpegPath, tmp / "path/ffmpeg");
  EXPECT_EQ(withPath.FFprobePath, tmp / "path/ffprobe");
  EXPECT_FALSE(withPath.Version.empty());
  EXPECT_TRUE(withPath.Reason.empty());
}

// The reason of a search that finds nothing, and who wins when something works.
TEST(Discovery, SearchOrderAndReasons) {
  const std::string bannerMissing =
      "ffmpegsetup: toolchain capability check failed: ffmpeg: version banner missing";
  struct Case {
    std::string name;
    // Folders to fill, "<dir>:<kind>": good (working wrappers), broken (no
    // banner), fails (exit 4), zero (zero-byte ffmpeg), onlyffmpeg.
    std::vector<std::string> setup;
    // Bundled folders and the search path are given relative to the case's temp folder and are
    // joined to it before use.
    std::vector<std::string> bundled;
    std::string searchPath;
    bool wantReady;
    std::string wantSource;
    std::string wantDir;  // folder of the found pair
    std::string wantReason;
  };
  // Three reasons compete when nothing works. A search path with ffmpeg but no ffprobe gives
  // "ffprobe not found", even if a folder was rejected earlier. Otherwise the error of the last
  // rejected candidate counts: with managed broken and b failing, managed first leaves "version
  // banner missing", a doesn't exist, and b replaces it with "exit status 4". Only when no
  // candidate was probed is it "not found".
  const Case cases[] = {
      {"nothing anywhere", {}, {"a", "b"}, "nowhere", false, "", "", "not found"},
      {"zero-byte ffmpeg is no pair", {"a:zero"}, {"a"}, "nowhere", false, "", "", "not found"},
      {"managed probe error is the reason",
       {"managed/9.0.2-linux-x64:broken"},
       {"a", "b"},
       "nowhere",
       false,
       "",
       "",
       bannerMissing},
      {"last rejected candidate's error",
       {"managed/9.0.2-linux-x64:broken", "b:fails"},
       {"a", "b"},
       "nowhere",
       false,
       "",
       "",
       "ffmpegsetup: toolchain capability check failed: ffmpeg: exit status 4"},
      {"ffprobe missing on the path beats rejected candidates",
       {"a:broken", "p:onlyffmpeg"},
       {"a"},
       "p",
       false,
       "",
       "",
       "ffprobe not found"},
      {"path pair failing the probe", {"p:broken"}, {}, "p", false, "", "", bannerMissing},
      {"later candidate wins over a rejected one",
       {"a:broken", "b:good"},
       {"a", "b"},
       "nowhere",
       true,
       "bundled",
       "b",
       ""},
      {"managed comes first",
       {"managed/9.0.2-linux-x64:good", "a:good"},
       {"a"},
       "nowhere",
       true,
       "managed",
       "managed/9.0.2-linux-x64",
       ""},
      {"path is last", {"a:zero", "p:good"}, {"  ", "a", ""}, "p", true, "path", "p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    for (const std::string& s : c.setup) {
      // Splits at the first colon, so folder names in the table must not contain one:
      // "managed/9.0.2-linux-x64:broken" gives that folder and "broken".
      std::string dir = s.substr(0, s.find(':'));
      std::string kind = s.substr(s.find(':') + 1);
      if (kind == "good") {
        CountingPair(tmp, dir);
      } else if (kind == "broken") {
        tmp.script(dir + "/ffmpeg", "echo no banner here");
        tmp.script(dir + "/ffprobe", "echo no banner here");
      } else if (kind == "fails") {
        tmp.script(dir + "/ffmpeg", "exit 4");
        tmp.script(dir + "/ffprobe", "exit 4");
      } else if (kind == "zero") {
        // Mode 0755 makes the empty file executable, so its size alone is the ground for passing
        // it over.
        tmp.write(dir + "/ffmpeg", "", 0755);
        // The working ffprobe is borrowed from a pair made in "real", a folder no case searches.
        // The candidate then lacks nothing but a usable ffmpeg.
        CountingPair(tmp, "real");
        std::filesystem::copy_file(tmp / "real/ffprobe", tmp / (dir + "/ffprobe"));
      } else if (kind == "onlyffmpeg") {
        CountingPair(tmp, dir);
        std::filesystem::remove(tmp / (dir + "/ffprobe"));
      }
    }
    std::vector<std::string> bundled;
    for (const std::string& b : c.bundled) {
      // Blank entries stay blank, so that the manager has to drop them.
      bool blank = b.find_first_not_of(' ') == std::string::npos;
      bundled.push_back(blank ? b : tmp / b);
    }
    model::ToolchainStatus got =
        managerIn(tmp, bundled, tmp / c.searchPath).Status(Context::Background());
    EXPECT_EQ(got.Ready, c.wantReady);
    EXPECT_EQ(got.Reason, c.wantReason);
    EXPECT_EQ(got.Source, c.wantSource);
    // A status is all or nothing: paths and version are filled together when ready, and all stay
    // empty when not, whatever the reason says.
    if (c.wantReady) {
      EXPECT_EQ(got.FFmpegPath, tmp / (c.wantDir + "/ffmpeg"));
      EXPECT_EQ(got.FFprobePath, tmp / (c.wantDir + "/ffprobe"));
      EXPECT_FALSE(got.Version.empty());
    } else {
      EXPECT_TRUE(got.FFmpegPath.empty());
      EXPECT_TRUE(got.FFprobePath.empty());
      EXPECT_TRUE(got.Version.empty());
    }
  }
}

// Each rejected candidate folder leaves one warning; a rejected pair from
// the executable search path leaves none.
TEST(Discovery, RejectedFoldersAreLoggedButNotThePathPair) {
  TempDir tmp;
  // All three pairs exist and fail the same way, so a difference in logging can only come from
  // where they were found. Folder "b", passed below, is not created.
  for (std::string dir : {"managed/9.0.2-linux-x64", "a", "p"}) {
    tmp.script(dir + "/ffmpeg", "echo no banner here");
    tmp.script(dir + "/ffprobe", "echo no banner here");
  }
  // The capture has to exist before Status runs, since the warnings are written during the search.
  testsupport::LogCapture logs;
  model::ToolchainStatus got =
      managerIn(tmp, {tmp / "a", tmp / "b"}, tmp / "p").Status(Context::Background());
  EXPECT_FALSE(got.Ready);
  std::string lines = logs.Take();
  const std::string err =
      " err=\"ffmpegsetup: toolchain capability check failed: ffmpeg: version banner missing\"";
  EXPECT_NE(lines.find("level=WARN msg=\"ffmpegsetup: candidate rejected\" source=managed dir=" +
                       tmp / "managed/9.0.2-linux-x64" + err),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("level=WARN msg=\"ffmpegsetup: candidate rejected\" source=bundled dir=" +
                       tmp / "a" + err),
            std::string::npos)
      << lines;
  // Counts every occurrence, moving one character past each hit. The total must be 2, for managed
  // and "a": a warning for the path pair or for the absent "b" would raise it, which the two
  // searches above wouldn't notice.
  size_t count = 0;
  for (size_t at = lines.find("candidate rejected"); at != std::string::npos;
       at = lines.find("candidate rejected", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << lines;
}

// The file names follow the GOOS option and not the system running the test, so the Windows names
// can be checked on a Unix host with scripts that carry the .exe ending.
TEST(Discovery, WindowsNamesCarryExe) {
  TempDir tmp;
  CountingPair(tmp, "a", "ffmpeg.exe", "ffprobe.exe");
  Manager m(ManagerOptions{.ManagedDir = tmp / "managed",
                           .BundledDirs = {tmp / "a"},
                           .GOOS = "windows",
                           .GOARCH = "amd64",
                           .LookPath = searchIn(tmp / "nowhere")});
  model::ToolchainStatus got = m.Status(Context::Background());
  ASSERT_TRUE(got.Ready) << got.Reason;
  EXPECT_EQ(got.FFmpegPath, tmp / "a/ffmpeg.exe");
  EXPECT_EQ(got.FFprobePath, tmp / "a/ffprobe.exe");
}

// The same Manager must serve all the calls, as the counts show what it remembers between them.
// The second Status adds no start, so the count stays at 3.
TEST(ProbeCache, StartsTheToolsOnceUntilAFileChanges) {
  TempDir tmp;
  CountingPair(tmp, "a");
  Manager m = managerIn(tmp, {tmp / "a"}, tmp / "nowhere");

  ASSERT_TRUE(m.Status(Context::Background()).Ready);
  EXPECT_EQ(Starts(tmp, "a"), 3);  // two version queries and the filter list
  ASSERT_TRUE(m.Status(Context::Background()).Ready);
  EXPECT_EQ(Starts(tmp, "a"), 3);

  // Only the time of ffprobe changes, neither its content nor ffmpeg. That is enough to probe the
  // whole pair again: 3 more starts make 6, and the call after that is answered from the cache
  // once more.
  struct timespec later[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "a/ffprobe").c_str(), later, 0), 0);
  ASSERT_TRUE(m.Status(Context::Background()).Ready);
  EXPECT_EQ(Starts(tmp, "a"), 6);
  ASSERT_TRUE(m.Status(Context::Background()).Ready);
  EXPECT_EQ(Starts(tmp, "a"), 6);
}

// A tool that failed may work a moment later, so a failure must be tried afresh on each call.
TEST(ProbeCache, AFailedProbeIsNotCached) {
  TempDir tmp;
  // The scripts append one line per start to the counter that Starts reads for folder "a".
  std::string counter = tmp / "a/starts";
  tmp.script("a/ffmpeg", "echo x >> '" + counter + "'\necho broken");
  tmp.script("a/ffprobe", "echo x >> '" + counter + "'\necho broken");
  Manager m = managerIn(tmp, {tmp / "a"}, tmp / "nowhere");
  EXPECT_FALSE(m.Status(Context::Background()).Ready);
  EXPECT_FALSE(m.Status(Context::Background()).Ready);
  // Each Status starts ffmpeg once, finds no banner and stops before ffprobe, so two calls make 2.
  // A cached failure would give 1, and probing ffprobe regardless would give 4.
  EXPECT_EQ(Starts(tmp, "a"), 2);
}

// Every failure has the form prefix, step, cause, and callers can still match it with Is against
// ErrCapability.
TEST(ProbePair, FailuresNameTheStepAndKeepTheSentinel) {
  TempDir tmp;
  // Answers the same line whatever its arguments, so it passes as either tool's version query. Its
  // first word is "tool", which shows that the program name in the banner isn't checked.
  tmp.script("banner", "echo 'tool version 9.9 Copyright'");
  // Prints a banner for -version and a filter list for any other argument, so the probe gets as
  // far as the ass check and fails only there.
  tmp.script("noass",
             "case \"$1\" in -version) echo 'ffmpeg version 9.9';; *) echo ' ... subtitles_ass "
             "V->V';; esac");
  tmp.script("fails", "echo oops >&2\nexit 3");
  tmp.script("filtersfail",
             "case \"$1\" in -version) echo 'ffmpeg version 9.9';; *) exit 1;; esac");
  const std::string prefix = "ffmpegsetup: toolchain capability check failed: ";
  struct Case {
    std::string ffmpeg;
    std::string ffprobe;
    std::string wantSuffix;
  };
  // The cases also fix the order of the steps. In the second, "banner" stands in for ffmpeg and
  // its filter list would have no ass, yet the error names ffprobe: both versions are queried
  // before the filters are listed.
  const Case cases[] = {
      {tmp / "fails", tmp / "banner", "ffmpeg: exit status 3"},
      {tmp / "banner", tmp / "fails", "ffprobe: exit status 3"},
      {tmp / "filtersfail", tmp / "banner", "listing filters: exit status 1"},
      {tmp / "noass", tmp / "banner", "missing subtitle filter (ass)"},
      {tmp / "missing", tmp / "banner",
       "ffmpeg: exec " + tmp / "missing" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantSuffix);
    Result<std::string> got = ProbePair(Context::Background(), c.ffmpeg, c.ffprobe);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), prefix + c.wantSuffix);
    EXPECT_TRUE(Is(got.error(), ErrCapability()));
    // The cause is text only.
    EXPECT_FALSE(Is(got.error(), ErrNotExist()));
  }

  // The one success here needs the system's ffmpeg to have been built with the ass filter.
  Result<std::string> real =
      ProbePair(Context::Background(), testing::kSystemFFmpeg, testing::kSystemFFprobe);
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_FALSE(real->empty());
}

TEST(ProbePair, AHangingToolEndsWithTheToken) {
  TempDir tmp;
  // With exec, sleep takes the place of the shell, so ending the started process ends the sleep
  // too. A shell waiting on a child could leave that child running with the output still open.
  tmp.script("hang", "exec sleep 30");
  CancelableContext ctx = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  Result<std::string> got = ProbePair(ctx.ctx, tmp / "hang", tmp / "hang");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "ffmpegsetup: toolchain capability check failed: ffmpeg: context deadline exceeded");
  // The bound lies far above the 200 ms time-out, to allow for a slow machine, and well below the
  // 30 s sleep, so passing it means the tool was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Manager, ConstructionDefaults) {
  // Entries that are empty or all spaces are dropped, but others stay exactly as given: " kept "
  // keeps its spaces, since they may belong to a real folder name.
  Manager m(ManagerOptions{.BundledDirs = {"", "  ", " kept ", "/x"}});
  EXPECT_EQ(m.BundledDirs(), (std::vector<std::string>{" kept ", "/x"}));
  Result<std::string> config = platform::UserConfigDir();
  // A system without a user config folder has no default to compare, so the check is skipped
  // there.
  if (config) {
    EXPECT_EQ(m.ManagedDir(), *config + "/zelmar/bin");
    EXPECT_EQ(*ManagedDir(), *config + "/zelmar/bin");
  }
}

TEST(ReleaseTable, NamesFoldersAndURLsAndRefusesUnknownPlatforms) {
  // The base URL ends in a slash and the version follows directly. OS and Arch use the release's
  // own words, "osx" and "x64", where GOOS and GOARCH say "darwin" and "amd64".
  Release r{
      .Version = "9.0.2", .OS = "osx", .Arch = "arm64", .BaseURL = "https://example.test/ff/"};
  EXPECT_EQ(r.DirName(), "9.0.2-osx-arm64");
  EXPECT_EQ(r.URL(), "https://example.test/ff/9.0.2/ffmpeg-osx-arm64.zip");

  Result<Release> unknown = ReleaseFor("plan9", "mips");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "ffmpegsetup: no download for this platform: plan9/mips");
  EXPECT_TRUE(Is(unknown.error(), ErrNoDownload()));

  // Entries exist only with a digest; without one the platform has no download.
  for (auto [goos, goarch, os, arch] : {std::tuple{"darwin", "arm64", "osx", "arm64"},
                                        {"windows", "amd64", "windows", "x64"},
                                        {"linux", "amd64", "linux", "x64"},
                                        {"linux", "arm64", "linux", "arm64"}}) {
    SCOPED_TRACE(std::string(goos) + "/" + goarch);
    Result<Release> got = ReleaseFor(goos, goarch);
    // Both outcomes are accepted, so the test holds whichever digests the table carries. What it
    // fixes is that an entry is complete: 64 hex digits are the 32 bytes of a SHA-256, and the
    // size is positive.
    if (got) {
      EXPECT_EQ(got->SHA256.size(), 64u);
      EXPECT_GT(got->Size, 0);
      EXPECT_EQ(got->DirName(), std::string("9.0.2-") + os + "-" + arch);
    } else {
      EXPECT_EQ(got.error().Message(),
                std::string("ffmpegsetup: no download for this platform: ") + goos + "/" + goarch);
    }
  }
}

// The application's table: its base URL and digests, the fixed columns of
// the package's table; a key without a digest is no download.
TEST(ReleaseTable, ATableOfDigestsDecidesTheManagersRelease) {
  // Each row tests one combination: known platform with digest, known platform without, and a
  // digest for a platform the package doesn't know. Only the first yields a release, so a digest
  // alone can't add a platform.
  const ReleaseTable table{.BaseURL = "https://releases.test/ffmpeg/",
                           .Digests = {{"linux/amd64", std::string(64, 'a'), 197805},
                                       {"linux/arm64", "", 0},
                                       {"plan9/mips", std::string(64, 'b'), 1}}};
  struct Case {
    std::string_view goarch;
    std::string_view goos = "linux";
    std::string_view want;  // the URL, or the error's text
  };
  for (const Case& c :
       {Case{"amd64", "linux", "https://releases.test/ffmpeg/9.0.2/ffmpeg-linux-x64.zip"},
        Case{"arm64", "linux", "ffmpegsetup: no download for this platform: linux/arm64"},
        Case{"mips", "plan9", "ffmpegsetup: no download for this platform: plan9/mips"}}) {
    SCOPED_TRACE(std::string(c.goos) + "/" + std::string(c.goarch));
    Manager m({.GOOS = std::string(c.goos), .GOARCH = std::string(c.goarch), .Table = table});
    Result<Release> got = m.Release();
    if (!got) {
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(Is(got.error(), ErrNoDownload()));
      continue;
    }
    EXPECT_EQ(got->URL(), c.want);
    EXPECT_EQ(got->SHA256, std::string(64, 'a'));
    EXPECT_EQ(got->Size, 197805);
    EXPECT_EQ(got->DirName(), "9.0.2-linux-x64");
  }
}

// The first entry is relative and so depends on the working folder; the others are built from the
// executable's path. For /App/Contents/MacOS/tool they are /App/Contents/MacOS/bin and
// /App/Contents/Resources/bin, the latter fitting a macOS application bundle.
TEST(BundledDirs, FollowTheExecutable) {
  std::vector<std::string> dirs = DefaultBundledDirs();
  Result<std::string> exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  std::filesystem::path dir = std::filesystem::path(*exe).parent_path();
  // Must stop the test on a wrong size, because the lines below index the vector unchecked.
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "bin");
  EXPECT_EQ(dirs[1], (dir / "bin").string());
  EXPECT_EQ(dirs[2], (dir.parent_path() / "Resources" / "bin").string());
}

}  // namespace
}  // namespace zelmar::ffmpegsetup
