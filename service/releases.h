// The release host's files: the FFmpeg archives and the update manifest with
// its artifacts, from one folder laid out as they are fetched:
//
//   <dir>/ffmpeg/<version>/<file>   GET /ffmpeg/<version>/<file>
//   <dir>/update/<file>             GET /update/<file>
//
// A file "<file>.redirect" in place of a missing <file> answers 302 to the
// URL on its first line (how a test moves a download elsewhere); it is never
// served itself. Every path element must be a plain name: letters, digits,
// ".", "_" and "-", not starting with ".". Symbolic links are followed only
// while they stay in the releases folder.
//
// ReleaseHost serves the same files over HTTPS on a loopback address, with
// a certificate and key given as PEM files: the release host of a
// release-like build. The plain-HTTP server of server.h answers them too.
//
// Thread safety: ResolveRelease may be called from any thread. Start, Port
// and Stop of ReleaseHost may be called from any thread; it serves on
// threads of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::service {

struct ReleaseAnswer {
  enum class Kind { kNotFound, kFile, kRedirect };
  Kind What = Kind::kNotFound;
  std::string Path = {};         // kFile: the file to send
  std::string Location = {};     // kRedirect: where to
  std::string ContentType = {};  // kFile
};

// What the request path `path` (without query) names in the releases
// folder `dir`. Paths outside /ffmpeg/ and /update/ are not found.
ReleaseAnswer ResolveRelease(const std::string& dir, std::string_view path);

// Whether `path` lies below one of the release prefixes.
bool IsReleasePath(std::string_view path);

struct ReleaseHostOptions {
  std::string Host = "127.0.0.1";  // must be a loopback address
  uint16_t Port = 0;               // 0 picks a free port
  std::string Dir;                 // the releases folder
  std::string CertFile;            // PEM certificate chain
  std::string KeyFile;             // PEM private key
  int Threads = 2;
};

class ReleaseHost {
 public:
  // Loads the certificate, binds and starts serving. Errors: "service: ..."
  // for a non-loopback host, an unusable certificate or key, or a port that
  // cannot be bound.
  static Result<std::unique_ptr<ReleaseHost>> Start(ReleaseHostOptions options);
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  uint16_t Port() const;
  // Stops accepting, drops open connections and waits for the threads.
  void Stop();

 private:
  struct Impl;
  explicit ReleaseHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelmar::service
