// The update cache over a real release endpoint on 127.0.0.1.
#include "updates/cache.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "testsupport/log_capture.h"
#include "updates/testing/fixture.h"

namespace zelmar::updates {
namespace {

using testing::Names;
using testing::Offer;
using testing::Reply;
using testing::Stack;

// A file that cannot be opened reads as an empty string, so it shows up as a mismatch in the
// caller's comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks and downloads the published release through the cache, as the
// engine does; returns the release.
Release fetchRelease(CachedProvider& cache, const CheckRequest& request,
                     std::string* bytes = nullptr) {
  Result<std::optional<Release>> found = cache.Check(Context::Background(), request);
  EXPECT_TRUE(found.has_value()) << found.error().Message();
  // EXPECT_TRUE does not stop the function, so this return keeps a failed check from being
  // dereferenced below. A check that succeeds without a release also ends here, with an empty
  // Release.
  if (!found || !*found) return {};
  std::string got;
  Error err = cache.Download(Context::Background(), **found,
                             [&](std::string_view c) -> Error {
                               got += c;
                               return {};
                             },
                             {});
  EXPECT_FALSE(err) << err.Message();
  if (bytes) *bytes = got;
  return **found;
}

// The expected name is worked out separately from CacheDir: the first 24 digits of the full
// hexadecimal digest are the 12 bytes that CacheDir encodes. The second target differs only in its
// folder, which must be enough to separate two installations that share a configuration folder.
TEST(CacheDir, IsPerInstallation) {
  std::string a = CacheDir("/home/u/.config", "/opt/zelmar/zelmar");
  EXPECT_EQ(a, "/home/u/.config/Zelmar/updates/" + Sha256Hex("/opt/zelmar/zelmar").substr(0, 24));
  EXPECT_NE(a, CacheDir("/home/u/.config", "/opt/other/zelmar"));
}

TEST(Cache, ReleaseRuleRefusesMissingDigestsAndForeignURLs) {
  Stack s;
  auto cache = s.NewCache();
  // Any 32 bytes will do, because the rule looks at the form of the digest and has no artifact to
  // compare it with.
  const std::string good = Base64Encode(std::string(32, 'd'));
  struct Case {
    std::string_view name;
    std::optional<Verification> verification;
    std::string url;
    std::string want;  // empty: allowed
  };
  const std::string digestMsg = "update artifact requires a SHA-256 digest";
  const std::string originMsg = "update artifact must use HTTPS on the configured /update/ origin";
  // Each refused case spoils one part of the rule and keeps the other valid, so the message shows
  // which check refused it. The 31-byte digest is one byte short of a SHA-256 value.
  const Case cases[] = {
      {"good", Verification{"sha256", good, "", ""}, s.server.URL("/update/app"), ""},
      {"no verification", std::nullopt, s.server.URL("/update/app"), digestMsg},
      {"sha512", Verification{"sha512", Base64Encode(std::string(64, 'd')), "", ""},
       s.server.URL("/update/app"), digestMsg},
      {"31 bytes", Verification{"sha256", Base64Encode(std::string(31, 'd')), "", ""},
       s.server.URL("/update/app"), digestMsg},
      {"not base64", Verification{"sha256", "%%%", "", ""}, s.server.URL("/update/app"), digestMsg},
      {"no url", Verification{"sha256", good, "", ""}, "", originMsg},
      {"outside /update/", Verification{"sha256", good, "", ""}, s.server.URL("/other/app"),
       originMsg},
      {"another host", Verification{"sha256", good, "", ""}, "http://127.0.0.2:1/update/app",
       originMsg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release r;
    r.Version = "1.4.0";
    r.Verification = c.verification;
    // An empty url leaves the metadata key out altogether, which tests a missing entry and not an
    // empty text.
    if (!c.url.empty())
      r.Metadata[std::string(kArtifactURLKey)] = json::RawJSON{json::Encode(c.url)};
    Error err = cache->ValidateRelease(r);
    // Success is compared as an empty message, so one comparison serves both allowed and refused
    // cases.
    EXPECT_EQ(err.Message(), c.want);
  }
  // Metadata that is not text is no URL.
  Release r;
  r.Verification = Verification{"sha256", good, "", ""};
  r.Metadata[std::string(kArtifactURLKey)] = json::RawJSON{"42"};
  EXPECT_EQ(cache->ValidateRelease(r).Message(), originMsg);
}

// The artifact is offered outside /update/, so Check itself must fail. The hit count and the empty
// folder show that the refusal comes before any request for the artifact and before anything is
// stored.
TEST(Cache, RefusesAReleaseBeforeDownloadingAnything) {
  Stack s;
  Offer offer;
  offer.URL = "/other/zelmar-1.4.0";
  offer.Path = "/other/zelmar-1.4.0";
  s.Publish(offer);
  auto cache = s.NewCache();
  Result<std::optional<Release>> found = cache->Check(Context::Background(), s.Request());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(),
            "update artifact must use HTTPS on the configured /update/ origin");
  EXPECT_EQ(s.server.Hits("/other/zelmar-1.4.0"), 0);
  EXPECT_TRUE(Names(cache->Dir()).empty());
}

// Follows one update through its whole life in the cache: download, commit, deferral, and a second
// run served from disk.
TEST(Cache, DownloadKeepsTheArtifactAndCommitServesItWithoutTheNetwork) {
  Stack s;
  s.Publish(Offer{});
  auto cache = s.NewCache();
  std::string bytes;
  Release release = fetchRelease(*cache, s.Request(), &bytes);
  EXPECT_EQ(bytes, "new build");
  EXPECT_EQ(release.Version, "1.4.0");
  EXPECT_EQ(release.Provider, "zelmar-endpoint");
  EXPECT_EQ(release.ArtifactURL(), s.server.URL("/update/zelmar-1.4.0"));
  // Before Commit there is only the artifact: no record yet, and no .download- file left behind by
  // the rename.
  EXPECT_EQ(Names(cache->Dir()), std::vector<std::string>{"artifact.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(cache->Dir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(cache->Commit(release, false));
  EXPECT_EQ(Names(cache->Dir()), (std::vector<std::string>{"artifact.bin", "pending.json"}));
  // Compares the stored text byte for byte with a fresh encoding, so a change in field order or
  // formatting fails here as well as a wrong value.
  EXPECT_EQ(readFile(cache->Dir() + "/pending.json"),
            json::Encode(PendingRecord{1, s.target, false, release}));
  // Rewrites the record that Commit stored with false. The log line checked at the end must then
  // say deferred=true, which proves that the second run read the rewritten record.
  ASSERT_FALSE(cache->SetDeferred(s.Request(), true));
  std::optional<PendingRecord> pending = cache->Pending(s.Request());
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->Deferred);
  EXPECT_EQ(pending->Release, release);

  // The next run: no network request at all.
  testsupport::LogCapture logs;
  // The first run has already made requests, so the counts are taken here and compared for
  // equality later, not with zero.
  const int manifestHits = s.server.Hits("/update/manifest.json");
  const int artifactHits = s.server.Hits("/update/zelmar-1.4.0");
  // A new provider stands in for a new process: its cached_ flag starts false, and what it knows
  // of the earlier download comes from the folder.
  auto again = s.NewCache();
  EXPECT_EQ(fetchRelease(*again, s.Request(), &bytes), release);
  EXPECT_EQ(bytes, "new build");
  EXPECT_EQ(s.server.Hits("/update/manifest.json"), manifestHits);
  EXPECT_EQ(s.server.Hits("/update/zelmar-1.4.0"), artifactHits);
  EXPECT_NE(logs.Take().find("msg=\"update: restore cached release\" version=1.4.0 deferred=true"),
            std::string::npos);
}

// Each case starts from a valid committed record, then either damages a file or asks with a
// request that the record no longer fits. Pending must refuse it, log the reason and remove the
// folder.
TEST(Cache, InvalidRecordsDiscardTheFolderAndAskTheEndpoint) {
  struct Case {
    std::string_view name;
    std::function<void(Stack&, CachedProvider&)> spoil;
    // A plain function pointer, so the lambdas given here cannot capture anything; what they need
    // comes in through the Stack.
    CheckRequest (*request)(const Stack&);
    std::string_view why;
  };
  auto normal = [](const Stack& s) { return s.Request(); };
  const Case cases[] = {
      {"another installation",
       [](Stack& s, CachedProvider& c) {
         std::string text = readFile(c.Dir() + "/pending.json");
         text.replace(text.find(s.target), s.target.size(), "/elsewhere/zelmar");
         // The folder's write takes a name relative to its root, so the root and the slash after
         // it are cut off. With the root /tmp/t-abc, 10 characters long, substr(11) turns
         // /tmp/t-abc/x/y into x/y.
         s.folder.write(c.Dir().substr(s.folder.path().size() + 1) + "/pending.json", text);
       },
       normal, "cache belongs to a different installation or schema"},
      {"another schema",
       [](Stack& s, CachedProvider& c) {
         std::string text = readFile(c.Dir() + "/pending.json");
         // Guards the replacement below, which counts on the schema being the first field. A
         // failed ASSERT here leaves only this lambda, not the whole test.
         ASSERT_TRUE(text.starts_with(R"({"schema":1,)"));
         // The 11 characters replaced are the opening brace, the quoted key, the colon and the
         // digit, so the comma and the rest of the record stay as they were.
         text.replace(0, 11, R"({"schema":2)");
         s.folder.write(c.Dir().substr(s.folder.path().size() + 1) + "/pending.json", text);
       },
       normal, "cache belongs to a different installation or schema"},
      {"installed already", [](Stack&, CachedProvider&) {},
       [](const Stack& s) { return s.Request("1.4.0"); }, "cached version is not newer"},
      {"other architecture", [](Stack&, CachedProvider&) {},
       [](const Stack& s) {
         CheckRequest r = s.Request();
         r.Arch = "riscv64";
         return r;
       },
       "cached artifact has a different platform/architecture"},
      {"one byte short",
       [](Stack& s, CachedProvider& c) {
         // 8 bytes in place of the 9 of "new build". The file is still a regular one, so the size
         // comparison is what must refuse it.
         s.folder.write(c.Dir().substr(s.folder.path().size() + 1) + "/artifact.bin", "new buil");
       },
       normal, "cached archive is missing, incomplete or not a regular file"},
      {"damaged json",
       [](Stack& s, CachedProvider& c) {
         s.folder.write(c.Dir().substr(s.folder.path().size() + 1) + "/pending.json", "{\"sch");
       },
       normal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.Publish(Offer{});
    auto cache = s.NewCache();
    Release release = fetchRelease(*cache, s.Request());
    // Stored as deferred, to show that a deferred record gets no exemption from validation.
    ASSERT_FALSE(cache->Commit(release, true));
    c.spoil(s, *cache);

    // Capturing starts after the setup, so the lines examined below come from Pending alone.
    testsupport::LogCapture logs;
    EXPECT_FALSE(cache->Pending(c.request(s)));
    std::string lines = logs.Take();
    EXPECT_NE(lines.find("msg=\"update: discard invalid or obsolete cache\""), std::string::npos);
    // The damaged JSON case has an empty reason, which find locates at position 0. That case
    // therefore checks the discard line only and does not depend on the decoder's wording.
    EXPECT_NE(lines.find(c.why), std::string::npos) << lines;
    // The artifact has to go along with the record, even in the cases where only the request
    // differed.
    EXPECT_FALSE(std::filesystem::exists(cache->Dir()));
    // The normal request is used on purpose: it would have matched the original record, so the
    // error shows that the record is really gone.
    EXPECT_EQ(cache->SetDeferred(s.Request(), false).Message(),
              "verified pending update is unavailable");
  }
}

TEST(Cache, CheckAfterADiscardAsksTheEndpointAgain) {
  Stack s;
  s.Publish(Offer{});
  auto cache = s.NewCache();
  ASSERT_FALSE(cache->Commit(fetchRelease(*cache, s.Request()), false));
  // One byte where the record expects nine, so the next Check finds the record invalid.
  s.folder.write(cache->Dir().substr(s.folder.path().size() + 1) + "/artifact.bin", "x");
  const int hits = s.server.Hits("/update/manifest.json");
  Result<std::optional<Release>> found = cache->Check(Context::Background(), s.Request());
  ASSERT_TRUE(found && *found);
  // One Check call does both jobs: it discards the spoiled cache and goes on to the endpoint, with
  // exactly one manifest request.
  EXPECT_EQ(s.server.Hits("/update/manifest.json"), hits + 1);
}

// Covers an HTTP error, a body of 6 bytes instead of 9, and a cancellation in the middle of the
// transfer. Check succeeds in all three, so the failure belongs to Download.
TEST(Cache, FailedOrCancelledDownloadsLeaveNoTemporaryFile) {
  struct Case {
    std::string_view name;
    Reply reply;
    bool cancel;
  };
  const Case cases[] = {
      {"not found", Reply{.Status = 404, .Reason = "Not Found", .Body = "no"}, false},
      {"cut short", Reply{.Body = "new bu"}, false},
      {"cancelled",
       Reply{.Body = "new build", .ChunkBytes = 2, .ChunkDelay = std::chrono::milliseconds(30)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    Offer offer;
    offer.ArtifactReply = c.reply;
    s.Publish(offer);
    auto cache = s.NewCache();
    Result<std::optional<Release>> found = cache->Check(Context::Background(), s.Request());
    ASSERT_TRUE(found && *found);
    CancelableContext ctx = WithCancel(Context::Background());
    Error err = cache->Download(ctx.ctx, **found,
                                [&](std::string_view) -> Error {
                                  // Cancels from inside the sink, once the transfer has begun.
                                  // Nine bytes in pieces of 2 with a delay leave time for the
                                  // cancellation to be noticed before the body is complete.
                                  if (c.cancel) ctx.cancel();
                                  return {};
                                },
                                {});
    EXPECT_TRUE(err);
    if (c.cancel) {
      // The kind of error matters to the controller, which does not log a cancellation as a
      // failure.
      EXPECT_TRUE(Is(err, ErrCanceled())) << err.Message();
    }
    // Neither the temporary file nor an artifact.bin may remain, since the rename comes after a
    // complete download.
    EXPECT_TRUE(Names(cache->Dir()).empty());
  }
}

TEST(Cache, CachedDownloadWithAnEndedTokenCopiesNothing) {
  Stack s;
  s.Publish(Offer{});
  auto cache = s.NewCache();
  ASSERT_FALSE(cache->Commit(fetchRelease(*cache, s.Request()), false));
  // The record now exists, so this second Check answers from it and turns Download to the branch
  // that reads the file.
  Result<std::optional<Release>> found = cache->Check(Context::Background(), s.Request());
  ASSERT_TRUE(found && *found);
  CancelableContext ctx = WithCancel(Context::Background());
  // Ended before Download starts, so the test at the top of the copy loop must stop it before the
  // sink is called.
  ctx.cancel();
  size_t copied = 0;
  Error err = cache->Download(ctx.ctx, **found,
                              [&](std::string_view c) -> Error {
                                copied += c.size();
                                return {};
                              },
                              {});
  EXPECT_TRUE(Is(err, ErrCanceled()));
  EXPECT_EQ(copied, 0u);
}

// Keeps two outcomes apart: a manifest with nothing to offer is a success without a release, while
// a malformed or unavailable manifest is an error.
TEST(Endpoint, NoReleaseForOlderVersionsOtherSystemsOrOtherChannels) {
  struct Case {
    std::string_view name;
    std::string manifest;
  };
  Offer older;
  older.Version = "1.3.0";
  Offer otherArch;
  otherArch.Arch = "riscv64";
  // The beta entry has a far higher version, so only the channel can be the reason for not
  // offering it.
  const Case cases[] = {
      {"same version", testing::ManifestFor(older)},
      {"other architecture", testing::ManifestFor(otherArch)},
      {"other channel", R"({"beta":{"version":"9.0.0"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.server.Serve("/update/manifest.json", Reply{.Body = c.manifest});
    Result<std::optional<Release>> found = s.NewCache()->Check(Context::Background(), s.Request());
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_FALSE(*found);
  }
  Stack s;
  // "v2" is no semantic version: it has a leading letter and lacks the minor and patch numbers.
  s.server.Serve("/update/manifest.json", Reply{.Body = R"({"stable":{"version":"v2"}})"});
  Result<std::optional<Release>> bad = s.NewCache()->Check(Context::Background(), s.Request());
  ASSERT_FALSE(bad);
  // Only the start is compared, which leaves the version parser free to word the rest.
  EXPECT_TRUE(bad.error().Message().starts_with("updates: manifest version \"v2\": "));
  // Replaces the reply at the same path. The new cache below has no record to fall back on, so the
  // status has to reach the caller.
  s.server.Serve("/update/manifest.json", Reply{.Status = 503, .Reason = "Busy"});
  bad = s.NewCache()->Check(Context::Background(), s.Request());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "updates: manifest " + s.ManifestURL() + " answered status 503");
}

}  // namespace
}  // namespace zelmar::updates
