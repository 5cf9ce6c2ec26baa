/*
 * Computes a SHA-512 digest of data that arrives in pieces, using an OpenSSL context held behind a
 * private struct. The constructor readies the context, Update feeds it in order, and FinishHex
 * ends it and formats the 64 bytes.
 */
#include "lib/crypto/sha512.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "lib/crypto/digests.h"
#include "lib/crypto/hex.h"

namespace crypto {

struct Sha512Hasher::Ctx {
  EVP_MD_CTX* Md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(Md); }
};

Sha512Hasher::Sha512Hasher() : ctx_(std::make_unique<Ctx>()) {
  ctx_->Md = EVP_MD_CTX_new();
  // Without a ready context there is no digest to compute, and a constructor has no result to
  // report that in.
  if (ctx_->Md == nullptr || EVP_DigestInit_ex(ctx_->Md, detail::Sha512Md(), nullptr) != 1)
    std::abort();
}

Sha512Hasher::~Sha512Hasher() = default;
Sha512Hasher::Sha512Hasher(Sha512Hasher&&) noexcept = default;
Sha512Hasher& Sha512Hasher::operator=(Sha512Hasher&&) noexcept = default;

void Sha512Hasher::Update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->Md, data.data(), data.size());
}

std::string Sha512Hasher::FinishHex() {
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->Md, digest.data(), &len);
  return Hex(digest);
}

}  // namespace crypto
