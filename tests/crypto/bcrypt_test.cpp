/*
 * Exercises bcrypt hashing, comparison, cost parsing and format checks through real hashes and
 * edited copies of them. Most tests make a hash at low cost, change the password or one position
 * in the stored text, and check which error comes back. A wrong password gives ErrHashMismatch,
 * while text that is not an accepted bcrypt hash gives ErrNotBcryptHash. Foreign hashes come
 * straight from the system crypt library, so that refusing them can be told apart from failing to
 * match them.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/crypto/bcrypt.h"

namespace {

// The lowest cost accepted. Each step doubles the work, so 4 means 16 rounds against 4096 at the
// default 12.
constexpr int kFast = 4;

// A hash made directly by libxcrypt for `setting`, to feed comparison with hashes of other
// methods that would match if they were ever handed to crypt.
std::string cryptWith(const std::string& password, const std::string& setting) {
  // make_unique zero-fills the work area, and the heap keeps this large struct off the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // The result points into data, so it is copied before data is freed. Failure becomes an empty
  // string, which callers must check for.
  return out == nullptr ? std::string() : std::string(out);
}

TEST(Bcrypt, DefaultCostIs12WithTheVersion2aPrefix) {
  auto hash = crypto::BcryptHash("correct horse");
  ASSERT_TRUE(hash.has_value()) << hash.error().Text();
  // 7 characters of prefix, 22 of salt and 31 of hash.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$12$");
  EXPECT_EQ(*crypto::BcryptCost(*hash), 12);
  EXPECT_TRUE(crypto::BcryptCompare(*hash, "correct horse").has_value());
  auto wrong = crypto::BcryptCompare(*hash, "correct horsE");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(base::Is(wrong.error(), crypto::ErrHashMismatch));
}

TEST(Bcrypt, CostIsRecordedAndBounded) {
  for (int cost : {4, 5, 10}) {
    auto hash = crypto::BcryptHash("password", cost);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(*crypto::BcryptCost(*hash), cost);
    // The cost field is two digits wide: 5 gives "$2a$05$" and 10 gives "$2a$10$".
    EXPECT_EQ(hash->substr(0, 7), (cost < 10 ? "$2a$0" : "$2a$") + std::to_string(cost) + "$");
  }
  for (int cost : {-1, 0, 3, 32})
    EXPECT_FALSE(crypto::BcryptHash("password", cost).has_value()) << cost;
}

TEST(Bcrypt, EachHashHasAFreshSalt) {
  auto a = crypto::BcryptHash("same password", kFast);
  auto b = crypto::BcryptHash("same password", kFast);
  ASSERT_TRUE(a && b);
  // The salt starts after the 7-character prefix and is 22 characters long.
  EXPECT_NE(a->substr(7, 22), b->substr(7, 22));
  EXPECT_TRUE(crypto::BcryptCompare(*a, "same password").has_value());
  EXPECT_TRUE(crypto::BcryptCompare(*b, "same password").has_value());
}

TEST(Bcrypt, PasswordLengthLimitIs72Bytes) {
  const std::string p72(72, 'x');
  auto hash = crypto::BcryptHash(p72, kFast);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(crypto::BcryptCompare(*hash, p72).has_value());
  // A longer password is not the 72-byte one, even though bcrypt would read only its prefix.
  EXPECT_TRUE(base::Is(crypto::BcryptCompare(*hash, p72 + "y").error(), crypto::ErrHashMismatch));
  EXPECT_TRUE(
      base::Is(crypto::BcryptCompare(*hash, p72.substr(1)).error(), crypto::ErrHashMismatch));

  // Hashing reports the length as its own error, whereas comparison above reports an overlong
  // password as a plain mismatch.
  auto tooLong = crypto::BcryptHash(p72 + "y", kFast);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_TRUE(base::Is(tooLong.error(), crypto::ErrPasswordTooLong));
  EXPECT_EQ(tooLong.error().Text(), "bcrypt: password length exceeds 72 bytes");

  // 36 two-byte characters are 72 bytes; one more character is too long.
  std::string wide;
  for (int i = 0; i < 36; ++i) wide += "\xc3\xa9";
  EXPECT_TRUE(crypto::BcryptHash(wide, kFast).has_value());
  EXPECT_TRUE(base::Is(crypto::BcryptHash(wide + "a", kFast).error(), crypto::ErrPasswordTooLong));
}

TEST(Bcrypt, PasswordWithNulIsRefusedNotTruncated) {
  // 8 characters, the NUL and 6 more make 15; without the length the string would end at
  // "password".
  const std::string withNul("password\0suffix", 15);
  auto refused = crypto::BcryptHash(withNul, kFast);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), crypto::ErrPasswordHasNul));

  // crypt reads a C string, so passing withNul through would match this hash of its prefix.
  auto prefixHash = crypto::BcryptHash("password", kFast);
  ASSERT_TRUE(prefixHash.has_value());
  EXPECT_TRUE(
      base::Is(crypto::BcryptCompare(*prefixHash, withNul).error(), crypto::ErrHashMismatch));
}

TEST(Bcrypt, OtherVersionLettersOfTheSameHashCompare) {
  auto hash = crypto::BcryptHash("version letters", kFast);
  ASSERT_TRUE(hash.has_value());
  for (char letter : {'a', 'b', 'y'}) {
    std::string variant = *hash;
    variant[2] = letter;
    EXPECT_TRUE(crypto::BcryptCompare(variant, "version letters").has_value()) << variant;
  }
}

TEST(Bcrypt, UnusedBitsOfTheLastSaltCharacterDoNotMatter) {
  auto hash = crypto::BcryptHash("salt bits", kFast);
  ASSERT_TRUE(hash.has_value());
  // The 22nd salt character carries two bits; the next alphabet character differs only in the
  // ignored ones unless it crosses a group of sixteen.
  const std::string alphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string variant = *hash;
  // Index 28 is the last salt character, 7 + 21. The 22 characters hold 132 bits for a 128-bit
  // salt, leaving four unused.
  std::size_t v = alphabet.find(variant[28]);
  // A fresh hash has those four bits zero, so v is 0, 16, 32 or 48 and v + 1 stays in the same
  // group: 'O' (16) becomes 'P' (17).
  ASSERT_EQ(v % 16, 0u) << *hash;
  variant[28] = alphabet[v + 1];
  EXPECT_TRUE(crypto::BcryptCompare(variant, "salt bits").has_value());
  // A changed hash character is a mismatch.
  std::string broken = *hash;
  // Index 40 lies in the hash part, which starts at 29. The choice of letter guarantees a real
  // change.
  broken[40] = broken[40] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(
      base::Is(crypto::BcryptCompare(broken, "salt bits").error(), crypto::ErrHashMismatch));
}

TEST(Bcrypt, MalformedStoredHashesAreNeverHandedToCrypt) {
  const std::string password = "hunter2hunter2";
  auto good = crypto::BcryptHash(password, kFast);
  ASSERT_TRUE(good.has_value());
  const std::string body = good->substr(7);  // salt and hash characters

  // Real hashes of the password under other methods: each would match if crypt saw it.
  const std::string md5 = cryptWith(password, "$1$saltsalt$");
  const std::string sha256 = cryptWith(password, "$5$saltsalt$");
  const std::string sha512 = cryptWith(password, "$6$saltsalt$");
  const std::string des = cryptWith(password, "ab");
  const std::string bcrypt2x = cryptWith(password, "$2x$04$" + good->substr(7, 22));
  for (const auto& other : {md5, sha256, sha512, des, bcrypt2x}) {
    ASSERT_FALSE(other.empty());
    // crypt given a full hash as its setting reproduces that hash for the right password. This
    // proves each sample would match, so a refusal below must come from the format check.
    ASSERT_EQ(cryptWith(password, other), other);
  }

  std::string badChar = *good;
  badChar[50] = '+';
  // Several entries are padded with "x" to exactly 60 characters, such as "$2a$4$" (6) + 53 + 1,
  // so a length check alone would not refuse them.
  std::string stored[] = {
      "",
      "hunter2hunter2",
      md5,
      sha256,
      sha512,
      des,
      bcrypt2x,
      "$2$04$" + body,
      "$2A$04$" + body,
      "$2a$4$" + body + "x",
      "$2a$03$" + body,
      "$2a$32$" + body,
      "$2a$1a$" + body,
      "$2a$04" + body + "x",
      good->substr(0, 59),
      *good + "x",
      *good + "\n",
      badChar,
      "$2a$04$" + std::string(53, '$'),
  };
  // The format check, comparison and cost parser must agree on every entry.
  for (const auto& hash : stored) {
    EXPECT_FALSE(crypto::IsBcryptHash(hash)) << hash;
    auto r = crypto::BcryptCompare(hash, password);
    ASSERT_FALSE(r.has_value()) << hash;
    EXPECT_TRUE(base::Is(r.error(), crypto::ErrNotBcryptHash)) << hash;
    EXPECT_FALSE(crypto::BcryptCost(hash).has_value()) << hash;
  }
}

TEST(Bcrypt, CostsAtTheEndsOfTheRangeAreWellFormed) {
  auto hash = crypto::BcryptHash("edge costs", kFast);
  ASSERT_TRUE(hash.has_value());
  std::string c31 = *hash;
  // The cost digits are edited in place because computing a hash at cost 31 would take 2^31
  // rounds. The result is just parsed, not compared with a password.
  c31.replace(4, 2, "31");
  EXPECT_TRUE(crypto::IsBcryptHash(c31));
  EXPECT_EQ(*crypto::BcryptCost(c31), 31);
  EXPECT_EQ(*crypto::BcryptCost(*hash), 4);
}

}  // namespace
