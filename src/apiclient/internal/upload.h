// The body of a transcription: {"audioBase64":"<the whole file, base64>"},
// produced piece by piece while it is sent, so that the file is never held
// in memory.
//
// Thread safety: one thread at a time (the HTTP client's transfer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/error.h"

namespace zelmar::apiclient::internal {

class UploadStream {
 public:
  // Opens the file; reading stops after `maxBytes`, so a file that grew
  // since it was checked is cut there.
  static Result<std::unique_ptr<UploadStream>> Open(std::string_view path, int64_t maxBytes);
  ~UploadStream();
  UploadStream(const UploadStream&) = delete;
  UploadStream& operator=(const UploadStream&) = delete;

  // Fills `buf` with the next bytes of the body; 0 at its end.
  Result<size_t> Read(std::span<char> buf);

 private:
  UploadStream(int fd, int64_t maxBytes);
  Error refill();

  enum class Phase { kHead, kFile, kDone };

  int fd_;
  int64_t remaining_;
  Phase phase_ = Phase::kHead;
  Base64Encoder encoder_;
  std::vector<char> chunk_;
  std::string pending_;  // encoded bytes not yet handed out
  size_t pendingAt_ = 0;
};

}  // namespace zelmar::apiclient::internal
