/*
 * Checks the SHA-1, hex, HMAC and constant-time comparison helpers against fixed expected values.
 * Sha1 and the HMAC functions return raw bytes, so their results go through Hex before they are
 * compared, and a fault in Hex would show in several tests at once. The incremental hasher must
 * agree with the one-shot call however the input is cut.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/hex.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/sha1.h"

namespace {

TEST(Sha1, KnownAnswers) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::Sha1Hex(c.input), c.hex) << c.input.size();
    EXPECT_EQ(crypto::Hex(crypto::Sha1(c.input)), c.hex);
  }
}

TEST(Sha1, IncrementalMatchesOneShotForAnySplit) {
  std::string data;
  // The i / 13 term breaks the 256-byte period of i * 7: byte 0 is 0, but byte 256 is 1792 + 19,
  // which is 19 modulo 256. Blocks taken twice or out of order therefore change the digest.
  for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 7 + i / 13);
  const std::string whole = crypto::Sha1Hex(data);
  // SHA-1 works on 64-byte blocks, so 63, 64 and 65 fall just short of, on and just past one. 4096
  // exceeds the 3000 bytes and gives a single Update.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 4096u}) {
    crypto::Sha1Hasher h;
    for (std::size_t pos = 0; pos < data.size(); pos += piece)
      h.Update(std::string_view(data).substr(pos, piece));
    h.Update(nullptr, 0);
    EXPECT_EQ(h.FinishHex(), whole) << piece;
  }
  crypto::Sha1Hasher moved;
  moved.Update("ab");
  // The two bytes already taken in must travel with the move, so that adding "c" gives the digest
  // of "abc".
  crypto::Sha1Hasher target = std::move(moved);
  target.Update("c");
  EXPECT_EQ(crypto::Hex(target.Finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(crypto::Hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(crypto::Hex(std::string_view()), "");
}

// RFC 4231 test cases 2 and 6, and the empty key.
TEST(Hmac, KnownAnswers) {
  struct Case {
    std::string key, data;
    const char *sha256, *sha384, *sha512;
  };
  // The 131-byte key is longer than the 64-byte block of SHA-256 and the 128-byte block of SHA-384
  // and SHA-512, so all three must hash it first.
  const Case cases[] = {
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f"
       "44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6"
       "a1e5295e64f73f63f0aec8b915a985d786598"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad", nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::Hex(crypto::HmacSha256(c.key, c.data)), c.sha256) << c.data;
    if (c.sha384) {
      EXPECT_EQ(crypto::Hex(crypto::HmacSha384(c.key, c.data)), c.sha384) << c.data;
    }
    if (c.sha512) {
      EXPECT_EQ(crypto::Hex(crypto::HmacSha512(c.key, c.data)), c.sha512) << c.data;
    }
  }
}

TEST(ConstantTimeEqual, ComparesBytesAndLength) {
  EXPECT_TRUE(crypto::ConstantTimeEqual("", ""));
  EXPECT_TRUE(crypto::ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  // The strings differ only after the zero byte, so a comparison that stopped there would take
  // them as equal.
  EXPECT_FALSE(crypto::ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_FALSE(crypto::ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("xbc", "abc"));
}

}  // namespace
