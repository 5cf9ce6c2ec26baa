/*
 * Makes and checks bcrypt password hashes with libxcrypt. Hashing validates the password and cost,
 * draws a random salt, and runs the derivation on that setting; comparing reruns it with the
 * stored hash as the setting and compares the results with a constant-time function. Both keep the
 * password copy and work area in a Scratch, which wipes them on every return path after its
 * creation, and both add to one process-wide counter.
 */
#include "lib/crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "lib/crypto/uuid.h"

namespace crypto {

namespace {

constexpr std::size_t kHashLength = 60;
constexpr std::size_t kSaltEnd = 29;  // "$2a$12$" and 22 salt characters

std::atomic<std::uint64_t> derivations{0};

bool isBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// Wipes the password copy and libxcrypt's scratch area, which holds key material.
struct Scratch {
  std::string Phrase;
  std::unique_ptr<crypt_data> Data = std::make_unique<crypt_data>();
  // The body runs before the members are destroyed, so both buffers still exist. OPENSSL_cleanse
  // is used because a plain memset before release may be optimized away.
  ~Scratch() {
    OPENSSL_cleanse(Phrase.data(), Phrase.size());
    OPENSSL_cleanse(Data.get(), sizeof(crypt_data));
  }
};

base::Result<void> checkPassword(std::string_view password) {
  if (password.size() > BcryptMaxPasswordBytes) return base::Fail(ErrPasswordTooLong);
  // libxcrypt reads a C string, so a password would be cut at its first NUL and match any other
  // with the same start.
  if (password.find('\0') != std::string_view::npos) return base::Fail(ErrPasswordHasNul);
  return {};
}

}  // namespace

bool IsBcryptHash(std::string_view hash) {
  // The length comes first because the fixed indexes below, and those in BcryptCost and
  // BcryptCompare, rely on it.
  if (hash.size() != kHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') ||
      hash[3] != '$')
    return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$')
    return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < kHashLength; ++i)
    if (!isBcryptChar(hash[i])) return false;
  return true;
}

base::Result<int> BcryptCost(std::string_view hash) {
  if (!IsBcryptHash(hash)) return base::Fail(ErrNotBcryptHash);
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

base::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (auto ok = checkPassword(password); !ok) return base::Fail(ok.error());
  if (cost < 4 || cost > 31)
    return base::Fail(fmt::format("bcrypt: cost {} is outside the range 4 to 31", cost));

  // 16 bytes are 128 bits, which take 22 characters of 6 bits, the last one partly unused.
  std::uint8_t salt[16];
  if (auto ok = RandomBytes(salt); !ok) return base::Fail(ok.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<char*>(salt),
                       sizeof salt, setting, sizeof setting) == nullptr)
    return base::Fail(fmt::format("bcrypt: making the salt failed: {}", std::strerror(errno)));

  Scratch s;
  s.Phrase.assign(password);
  // Counted just before the derivation, so input rejected earlier adds nothing, while a failed
  // derivation still counts.
  derivations.fetch_add(1, std::memory_order_relaxed);
  const char* out = crypt_rn(s.Phrase.c_str(), setting, s.Data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*')
    return base::Fail(fmt::format("bcrypt: hashing failed: {}", std::strerror(errno)));
  // The result lies inside the Scratch's work area, so it must be copied before that is wiped.
  std::string hash(out);
  if (!IsBcryptHash(hash)) return base::Fail("bcrypt: hashing gave a malformed hash");
  return hash;
}

base::Result<void> BcryptCompare(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) return base::Fail(ErrNotBcryptHash);
  // No hash made here covers such a password; bcrypt itself would compare a prefix of it.
  if (!checkPassword(password)) return base::Fail(ErrHashMismatch);

  Scratch s;
  s.Phrase.assign(password);
  // crypt_rn takes the cost and salt from the front of the full hash. The copy supplies the
  // terminating NUL that a view may lack.
  std::string setting(hash);
  derivations.fetch_add(1, std::memory_order_relaxed);
  const char* out = crypt_rn(s.Phrase.c_str(), setting.c_str(), s.Data.get(), sizeof(crypt_data));
  // The length check also ensures that the comparison below has 31 characters to read after the
  // salt.
  if (out == nullptr || out[0] == '*' || std::strlen(out) != kHashLength)
    return base::Fail(ErrNotBcryptHash);
  // The salt is an input, so only the 31 hash characters are compared: a salt whose last
  // character carries unused bits still matches the hash made from it.
  if (CRYPTO_memcmp(out + kSaltEnd, hash.data() + kSaltEnd, kHashLength - kSaltEnd) != 0)
    return base::Fail(ErrHashMismatch);
  return {};
}

std::uint64_t BcryptDerivations() { return derivations.load(std::memory_order_relaxed); }

}  // namespace crypto
