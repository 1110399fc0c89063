/*
 * Wraps an OpenSSL digest context behind a movable object that takes data in pieces and yields the
 * digest once. Each Sha256 owns one Ctx, whose finished flag lets the asserts catch use after
 * Finish.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cassert>
#include <cstdlib>

#include "base/hex.h"

namespace zelmar {

// OpenSSL fails these calls only when memory runs out or the provider is
// missing; neither leaves a way to go on, so they abort.
struct Sha256::Ctx {
  Ctx() : md(EVP_MD_CTX_new()) {
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Ctx() { EVP_MD_CTX_free(md); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  EVP_MD_CTX* md;
  bool finished = false;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
// The destructor and moves are defaulted here, not in the header, because unique_ptr needs the
// complete Ctx to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  assert(ctx_ && !ctx_->finished);
  // An empty view may hold a null pointer; returning early keeps it from OpenSSL and leaves the
  // digest unchanged.
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) std::abort();
}

std::array<uint8_t, 32> Sha256::Finish() {
  assert(ctx_ && !ctx_->finished);
  ctx_->finished = true;
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest.data(), &len) != 1 || len != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string Sha256::HexFinish() {
  std::array<uint8_t, 32> digest = Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexFinish();
}

}  // namespace zelmar
