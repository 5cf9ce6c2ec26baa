/*
 * Computes HMACs through OpenSSL's one-shot call and compares MACs without an early exit. The
 * public functions differ only in the digest they pass to hmac, which aborts the process if
 * OpenSSL fails, so callers have no error to handle.
 */
#include "lib/crypto/hmac.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "lib/crypto/digests.h"

namespace crypto {

namespace {

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "no key" to OpenSSL; an empty key is a valid key of length 0.
  static const unsigned char kEmpty = 0;
  const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, keyData, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr)
    std::abort();
  // The length is passed explicitly because MAC bytes can include NUL.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  return hmac(detail::Sha256Md(), key, data);
}
std::string HmacSha384(std::string_view key, std::string_view data) {
  return hmac(detail::Sha384Md(), key, data);
}
std::string HmacSha512(std::string_view key, std::string_view data) {
  return hmac(detail::Sha512Md(), key, data);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must leave first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
