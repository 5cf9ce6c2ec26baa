/*
 * Writes the public half of an RSA key as PEM text into an in-memory OpenSSL BIO and returns it as
 * a string.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "lib/crypto/rsa.h"

namespace crypto {

base::Result<std::string> PublicKeyPem(const RsaPrivateKey& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  // PEM_write_bio_PUBKEY takes a non-const key but only reads it.
  if (!out || PEM_write_bio_PUBKEY(out.get(), const_cast<EVP_PKEY*>(key.Native())) != 1) {
    ERR_clear_error();
    return base::Fail("failed to encode the public key");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  // Copies the bytes while `out` still lives, since `data` points into the BIO's own buffer.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace crypto
