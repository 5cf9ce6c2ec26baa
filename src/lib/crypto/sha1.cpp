/*
 * Computes SHA-1 digests through OpenSSL's EVP interface, piece by piece with a hasher or in one
 * call over a whole buffer. The hasher's constructor starts the digest, Update feeds it in order
 * and Finish closes it; the hex variants format the same 20 bytes. A failed setup or one-shot call
 * aborts the process, so these functions have no error result.
 */
#include "lib/crypto/sha1.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "lib/crypto/digests.h"
#include "lib/crypto/hex.h"

namespace crypto {

struct Sha1Hasher::Ctx {
  EVP_MD_CTX* Md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(Md); }
};

Sha1Hasher::Sha1Hasher() : ctx_(std::make_unique<Ctx>()) {
  ctx_->Md = EVP_MD_CTX_new();
  // Only allocation can fail here; treat it like any other out-of-memory.
  if (ctx_->Md == nullptr || EVP_DigestInit_ex(ctx_->Md, detail::Sha1Md(), nullptr) != 1)
    std::abort();
}

// Defaulted here, where Ctx is complete, because unique_ptr needs its destructor to delete it. A
// moved-from hasher holds a null ctx_ and must be assigned to before it is used again.
Sha1Hasher::~Sha1Hasher() = default;
Sha1Hasher::Sha1Hasher(Sha1Hasher&&) noexcept = default;
Sha1Hasher& Sha1Hasher::operator=(Sha1Hasher&&) noexcept = default;

void Sha1Hasher::Update(const void* data, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(ctx_->Md, data, size);
}

Sha1Digest Sha1Hasher::Finish() {
  Sha1Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->Md, digest.data(), &len);
  return digest;
}

std::string Sha1Hasher::FinishHex() {
  Sha1Digest digest = Finish();
  return Hex(digest);
}

Sha1Digest Sha1(std::string_view data) {
  Sha1Digest digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, detail::Sha1Md(), nullptr) != 1)
    std::abort();
  return digest;
}

std::string Sha1Hex(std::string_view data) { return Hex(Sha1(data)); }

}  // namespace crypto
