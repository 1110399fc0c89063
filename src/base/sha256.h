// SHA-256 digests (OpenSSL EVP), whole or fed piece by piece, for file
// identities and download verification.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelmar {

// A running SHA-256 computation. Feed it with Update, then call Finish or
// HexFinish exactly once; using it afterwards, or after it was moved from,
// is a bug. Movable, not copyable; one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  std::array<uint8_t, 32> Finish();
  // Finish as 64 lowercase hexadecimal digits.
  std::string HexFinish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace zelmar
