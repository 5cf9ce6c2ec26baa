/*
 * Draws random buffers and 2000 UUIDs, then checks the fixed bits, the text form, that no UUID
 * repeats, and that the free bits are seen both as 1 and as 0.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "lib/crypto/uuid.h"

namespace {

TEST(RandomBytes, FillsBuffersOfAnySize) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_TRUE(crypto::RandomBytes(a).has_value());
  ASSERT_TRUE(crypto::RandomBytes(b).has_value());
  // Two equal draws of 64 random bytes have a chance of 2^-512, so equality means that a buffer
  // was not filled.
  EXPECT_NE(a, b);
  ASSERT_TRUE(crypto::RandomBytes(std::span<std::uint8_t>()).has_value());
}

TEST(NewUuidV4, VersionVariantAndRandomBits) {
  constexpr int kCount = 2000;
  std::set<std::string> seen;
  std::array<std::uint8_t, 16> everSet{}, everClear{};
  for (int i = 0; i < kCount; ++i) {
    auto u = crypto::NewUuidV4();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Bytes[6] >> 4, 4);
    EXPECT_EQ(u->Bytes[8] >> 6, 2);
    std::string text = u->String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b') << text;
    auto parsed = base::Uuid::Parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, *u);
    seen.insert(text);
    for (int b = 0; b < 16; ++b) {
      // everSet gathers the bits seen as 1 and everClear those seen as 0; a stuck bit is missing
      // from one of them.
      everSet[b] |= u->Bytes[b];
      everClear[b] |= static_cast<std::uint8_t>(~u->Bytes[b]);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // Every one of the 122 free bits takes both values; the six fixed bits never change.
  for (int b = 0; b < 16; ++b) {
    std::uint8_t fixedMask = b == 6 ? 0xf0 : b == 8 ? 0xc0 : 0x00;
    EXPECT_EQ(everSet[b] & ~fixedMask & 0xff, ~fixedMask & 0xff) << b;
    EXPECT_EQ(everClear[b] & ~fixedMask & 0xff, ~fixedMask & 0xff) << b;
  }
  EXPECT_EQ(everSet[6] & 0xf0, 0x40);
  // The version nibble is 0100 in each UUID, so its complement 1011 (0xb0) is all that everClear
  // can collect there.
  EXPECT_EQ(everClear[6] & 0xf0, 0xb0);
  EXPECT_EQ(everSet[8] & 0xc0, 0x80);
  EXPECT_EQ(everClear[8] & 0xc0, 0x40);
}

}  // namespace
