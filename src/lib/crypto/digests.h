#pragma once

#include <openssl/evp.h>

#include <string>

namespace crypto::detail {

// Digests fetched once per process: implicit fetches by name take the provider store's lock on
// every call, which shows when many threads hash or sign at once.
const EVP_MD* Sha1Md();
const EVP_MD* Sha256Md();
const EVP_MD* Sha384Md();
const EVP_MD* Sha512Md();

// Text of the most recent OpenSSL error on this thread (clearing the queue), or `fallback`.
std::string TakeOpensslError(const char* fallback);

}  // namespace crypto::detail
