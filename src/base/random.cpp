#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <vector>

#include "base/hex.h"

namespace zelmar {

namespace {

// The text of the oldest OpenSSL error queued on this thread; the queue is
// cleared so a later failure does not report a stale cause.
std::string takeOpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Error RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes takes an int length.
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Errorf("random: generator failed: %s", takeOpenSSLError());
    }
    out = out.subspan(n);
  }
  return {};
}

Result<std::string> RandomHex(size_t nbytes) {
  std::vector<uint8_t> bytes(nbytes);
  if (Error err = RandomBytes(bytes)) return Fail(std::move(err));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zelmar
