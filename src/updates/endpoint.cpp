/*
 * Finds a newer release in a JSON manifest fetched over the network and streams its artifact to
 * the caller. Check picks the entry for its channel, compares versions, selects the build for the
 * requested platform and architecture, and packs the artifact's resolved URL into the release's
 * metadata. Download works from that release alone, so it needs nothing remembered from Check. It
 * enforces the declared size but leaves comparing the digest to its caller.
 */
#include "updates/endpoint.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_time.h"
#include "base/semver.h"

namespace zelmar::updates {

namespace {

struct manifestArtifact {
  std::string Platform;
  std::string Arch;
  std::string URL;
  std::string Filename;
  std::string Filetype;
  // Zero means undeclared: Download then skips its size checks and takes the total from the
  // response, if that gives one.
  int64_t Size = 0;
  std::string Sha256;  // hexadecimal
  std::string SignatureAlgo;
  std::string Signature;  // Base64

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("platform", &manifestArtifact::Platform),
                      F("arch", &manifestArtifact::Arch),
                      F("url", &manifestArtifact::URL),
                      F("filename", &manifestArtifact::Filename),
                      F("filetype", &manifestArtifact::Filetype),
                      F("size", &manifestArtifact::Size),
                      F("sha256", &manifestArtifact::Sha256),
                      F("signatureAlgo", &manifestArtifact::SignatureAlgo),
                      F("signature", &manifestArtifact::Signature)};
  }
};

// One channel's entry; the manifest is an object with a member for each channel.
struct manifestRelease {
  std::string Version;
  std::string Name;
  std::string Notes;
  Time PublishedAt;
  std::vector<manifestArtifact> Artifacts;

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("version", &manifestRelease::Version), F("name", &manifestRelease::Name),
                      F("notes", &manifestRelease::Notes),
                      F("publishedAt", &manifestRelease::PublishedAt),
                      F("artifacts", &manifestRelease::Artifacts)};
  }
};

// Lets a manifest name its artifacts relative to itself: with the manifest at
// /update/manifest.json, "helper-2.0.0" becomes /update/helper-2.0.0. A full URL in `ref` replaces
// the base. The base must have a scheme.
Result<std::string> resolveURL(const std::string& base, const std::string& ref) {
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return Fail(Errorf("updates: artifact URL %q is not a URL", ref));
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) {
    return Fail(Errorf("updates: artifact URL %q cannot be resolved", ref));
  }
  return std::string(out.buffer());
}

}  // namespace

EndpointProvider::EndpointProvider(std::string manifestURL, std::string channel,
                                   std::shared_ptr<const Fetcher> client)
    : manifestURL_(std::move(manifestURL)),
      channel_(std::move(channel)),
      client_(std::move(client)) {}

// An empty result is a normal answer, not a failure: the channel is absent or null, its version is
// not newer, or no artifact fits this machine. Errors are kept for failed requests, malformed
// manifests, unreadable versions and unusable URLs.
Result<std::optional<Release>> EndpointProvider::Check(const Context& ctx,
                                                       const CheckRequest& request) {
  int status = 0;
  std::string body;
  Error err = client_->Get(ctx, manifestURL_,
                           FetchReceiver{.Head = [&](const FetchHead& h) -> Error {
                                           // Only recorded here and judged after the transfer, so
                                           // the error can name the URL and status.
                                           status = h.Status;
                                           return {};
                                         },
                                         .Data = [&](std::string_view piece) -> Error {
                                           // Tested before appending, so the buffer never grows
                                           // past the limit; a manifest of exactly the limit
                                           // passes.
                                           if (body.size() + piece.size() > kMaxManifestBytes) {
                                             return Errorf("updates: manifest exceeds %d bytes",
                                                           kMaxManifestBytes);
                                           }
                                           body += piece;
                                           return {};
                                         }});
  if (err) return Fail(err);
  if (status != 200) {
    return Fail(Errorf("updates: manifest %s answered status %d", manifestURL_, status));
  }
  Result<boost::json::value> doc = json::Parse(body);
  if (!doc) return Fail(Errorf("updates: manifest: %w", doc.error()));
  if (!doc->is_object()) return Fail(Error::New("updates: manifest is not a JSON object"));
  const boost::json::value* channel = doc->get_object().if_contains(channel_);
  if (!channel || channel->is_null()) return std::optional<Release>();

  manifestRelease m;
  json::Path path;
  path.PushMember(channel_);
  if (Error readErr = json::Read(*channel, m, json::ReadOptions{}, path)) {
    return Fail(Errorf("updates: manifest: %w", readErr));
  }
  Result<SemVer> current = ParseSemVer(request.CurrentVersion);
  if (!current) return Fail(current.error());
  Result<SemVer> offered = ParseSemVer(m.Version);
  if (!offered) return Fail(Errorf("updates: manifest version %q: %w", m.Version, offered.error()));
  // Equal versions compare as 0 and are not offered, nor is an older one: neither 1.3.0 nor 1.2.9
  // replaces 1.3.0.
  if (CompareSemVer(*offered, *current) <= 0) return std::optional<Release>();

  const manifestArtifact* art = nullptr;
  for (const manifestArtifact& a : m.Artifacts) {
    // Both names must match exactly, and the first match wins if the manifest lists several.
    if (a.Platform == request.Platform && a.Arch == request.Arch) {
      art = &a;
      break;
    }
  }
  if (!art) return std::optional<Release>();
  Result<std::string> url = resolveURL(manifestURL_, art->URL);
  if (!url) return Fail(url.error());

  Release r;
  r.Version = m.Version;
  r.Channel = channel_;
  r.Name = m.Name;
  r.Notes = m.Notes;
  r.PublishedAt = m.PublishedAt;
  r.Artifact = Artifact{.Filename = art->Filename,
                        .Filetype = art->Filetype,
                        .Size = art->Size,
                        .Platform = art->Platform,
                        .Arch = art->Arch};
  Verification v;
  // A digest that is not hexadecimal is left out, so the release rule
  // refuses the release for want of one.
  if (Result<std::string> digest = HexDecode(art->Sha256); digest && !digest->empty()) {
    v.DigestAlgo = "sha256";
    // Changes the encoding, not the digest: 64 hexadecimal digits become 32 bytes, then 44 Base64
    // characters.
    v.Digest = Base64Encode(*digest);
  }
  v.SignatureAlgo = art->SignatureAlgo;
  v.Signature = art->Signature;
  // Stays unset when the manifest gives neither a usable digest nor any signature field.
  if (v != Verification{}) r.Verification = v;
  // Metadata holds raw JSON, so the URL is encoded as a JSON string, quotes included.
  r.Metadata[std::string(kArtifactURLKey)] = json::RawJSON{json::Encode(*url)};
  r.Provider = Name();
  return std::optional<Release>(std::move(r));
}

// Passes each piece to `dst` as it arrives, so on an error the receiver may already hold part of
// the artifact and must discard it.
Error EndpointProvider::Download(const Context& ctx, const Release& release, const ByteWriter& dst,
                                 const ProgressFunc& progress) {
  using Clock = std::chrono::steady_clock;
  const std::string url = release.ArtifactURL();
  const int64_t declared = release.Artifact.Size;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastReport = start;
  int status = 0;
  int64_t written = 0;
  int64_t total = declared;
  auto report = [&] {
    if (!progress) return;
    // The rate is the average since the start, not the current speed: 500000 bytes after 2 seconds
    // gives 250000. The check on `secs` avoids dividing by zero in a very early report.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    progress(DownloadProgress{.Written = written,
                              .Total = total,
                              .Rate = secs > 0 ? static_cast<double>(written) / secs : 0,
                              .Provider = Name()});
  };
  Error err = client_->Get(
      ctx, url,
      FetchReceiver{.Head = [&](const FetchHead& h) -> Error {
                      status = h.Status;
                      if (status != 200) return {};
                      // The manifest's size takes precedence; the response's length only fills in
                      // for a missing one.
                      if (total <= 0 && h.ContentLength > 0) total = h.ContentLength;
                      report();
                      return {};
                    },
                    .Data = [&](std::string_view piece) -> Error {
                      // Swallows the body of an error answer, so it never reaches `dst` as if it
                      // were the artifact.
                      if (status != 200) return {};
                      written += static_cast<int64_t>(piece.size());
                      // Counted before writing, so the piece that goes over is not passed on. With
                      // 1000 declared and 900 written, a piece of 200 makes 1100 and fails,
                      // leaving 900 in `dst`.
                      if (declared > 0 && written > declared) {
                        return Errorf("updates: artifact exceeds its declared %d bytes", declared);
                      }
                      if (Error e = dst(piece)) return e;
                      // Limits reports to about ten a second, however small the pieces are.
                      if (Clock::now() - lastReport >= std::chrono::milliseconds(100)) {
                        lastReport = Clock::now();
                        report();
                      }
                      return {};
                    }});
  if (err) return err;
  if (status != 200) return Errorf("updates: artifact %s answered status %d", url, status);
  // Catches a transfer that ended early yet without an error from the client.
  if (declared > 0 && written != declared) {
    return Errorf("updates: artifact ended after %d of %d bytes", written, declared);
  }
  // Sent regardless of the interval, so the last report carries the full byte count.
  report();
  return {};
}

}  // namespace zelmar::updates
