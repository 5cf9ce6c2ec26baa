/*
 * Fetches each OpenSSL digest on first use and hands out the same pointer from then on; the
 * function-local statics make that first call thread-safe, and callers must not free the result.
 */
#include "lib/crypto/digests.h"

#include <openssl/err.h>

#include <cstdlib>
#include <string>

namespace crypto::detail {

namespace {

const EVP_MD* fetch(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  // Without the default provider's digests nothing in this library can work.
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

const EVP_MD* Sha1Md() {
  static const EVP_MD* md = fetch("SHA1");
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = fetch("SHA2-256");
  return md;
}
const EVP_MD* Sha384Md() {
  static const EVP_MD* md = fetch("SHA2-384");
  return md;
}
const EVP_MD* Sha512Md() {
  static const EVP_MD* md = fetch("SHA2-512");
  return md;
}

std::string TakeOpensslError(const char* fallback) {
  // The code is taken before the queue is cleared, so a later failure cannot report this one's
  // text.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

}  // namespace crypto::detail
