#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace crypto {

inline constexpr int BcryptDefaultCost = 12;
inline constexpr std::size_t BcryptMaxPasswordBytes = 72;

// bcrypt reads at most 72 bytes and stops at a NUL: rather than hash a prefix of the password,
// hashing refuses such passwords.
inline const base::Error ErrPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};
inline const base::Error ErrPasswordHasNul{"bcrypt: password contains a NUL byte"};
inline const base::Error ErrHashMismatch{"bcrypt: password does not match the hash"};
inline const base::Error ErrNotBcryptHash{"bcrypt: stored value is not a bcrypt hash"};

// The 60-character modular-crypt form "$2a$CC$" + 22 salt + 31 hash characters, with a fresh
// random 16-byte salt. Costs 4 to 31.
base::Result<std::string> BcryptHash(std::string_view password, int cost = BcryptDefaultCost);

// Success when `password` hashes to `hash` under the hash's own cost and salt. A mismatch gives
// ErrHashMismatch; a value that is not a well-formed bcrypt hash gives ErrNotBcryptHash and is
// never handed to any other crypt method.
base::Result<void> BcryptCompare(std::string_view hash, std::string_view password);

// "$2a$", "$2b$" or "$2y$", a two-digit cost 04-31, "$", then 53 characters of the bcrypt
// alphabet: 60 characters in all.
bool IsBcryptHash(std::string_view hash);

// The cost recorded in a well-formed hash.
base::Result<int> BcryptCost(std::string_view hash);

// How many bcrypt key derivations (hashes made, comparisons checked) this process has run: the
// work of a login, counted rather than timed.
std::uint64_t BcryptDerivations();

}  // namespace crypto
