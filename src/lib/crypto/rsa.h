#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace crypto {

// An RSA private key, immutable once loaded. Copies share the key; any number of threads may
// sign with it at once.
class RsaPrivateKey {
 public:
  // The underlying key, for reading only (exporting the public half, say).
  const EVP_PKEY* Native() const { return pkey_.get(); }
  int Bits() const;

 private:
  friend base::Result<RsaPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem);
  friend base::Result<std::string> SignSha1Pkcs1v15(const RsaPrivateKey& key,
                                                    std::string_view data);
  std::shared_ptr<EVP_PKEY> pkey_;
  std::uint64_t id_ = 0;  // names the key in the per-thread signing contexts
};

// Reads the whole file, takes its first PEM block whatever the label (text around it is
// ignored) and parses the block as PKCS#1, then as PKCS#8. Failures:
//   "failed to read private key file: open PATH: REASON" (REASON as the file system says it)
//   "failed to parse PEM block containing the key"
//   "failed to parse private key: PKCS#1 REASON / PKCS#8 REASON"
//   "key is not an RSA private key" (a PKCS#8 key of another algorithm)
base::Result<RsaPrivateKey> LoadRsaPrivateKey(const std::string& path);
base::Result<RsaPrivateKey> ParseRsaPrivateKeyPem(std::string_view pem);

// The first PEM block in `text` (label not looked at), decoded; none if there is no valid block.
base::Result<std::string> FirstPemBlock(std::string_view text);

// The key's public half as PEM ("-----BEGIN PUBLIC KEY-----", SubjectPublicKeyInfo), lines of
// 64 characters, ending in a line feed.
base::Result<std::string> PublicKeyPem(const RsaPrivateKey& key);

// RSASSA-PKCS1-v1_5 over the SHA-1 digest of `data`: as many bytes as the modulus has.
base::Result<std::string> SignSha1Pkcs1v15(const RsaPrivateKey& key, std::string_view data);

}  // namespace crypto
