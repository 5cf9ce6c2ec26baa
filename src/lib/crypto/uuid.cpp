/*
 * Fills buffers with random bytes from OpenSSL and builds version-4 UUIDs from them, passing a
 * failure of the source on to the caller.
 */
#include "lib/crypto/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "lib/crypto/digests.h"

namespace crypto {

base::Result<void> RandomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so a larger buffer is filled in several rounds.
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      return base::Fail("random source failed: " + detail::TakeOpensslError("no entropy"));
    out = out.subspan(n);
  }
  return {};
}

base::Result<base::Uuid> NewUuidV4() {
  base::Uuid u;
  if (auto r = RandomBytes(u.Bytes); !r) return base::Fail(r.error());
  // The high four bits become the version, 0xab turning into 0x4b; in byte 8 the top two bits
  // become the variant, 0xff turning into 0xbf.
  u.Bytes[6] = static_cast<std::uint8_t>((u.Bytes[6] & 0x0f) | 0x40);
  u.Bytes[8] = static_cast<std::uint8_t>((u.Bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace crypto
