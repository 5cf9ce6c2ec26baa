/*
 * Checks the standard and URL-safe Base64 functions against fixed vectors, round trips and
 * malformed text. Decoders return an optional, so refusal is tested as an empty result rather than
 * by comparing output.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/base64.h"

namespace {

// RFC 4648 section 10 vectors, plus bytes that map to the two alphabet-specific characters.
struct Vector {
  // Kept as std::string because the last vector holds zero bytes, which a C string would end at.
  std::string data;
  const char *standard, *url;
};
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string("\x00\x00", 2), "AAA=", "AAA"},
};

TEST(Base64, EncodesAndDecodesVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(crypto::Base64Encode(v.data), v.standard);
    EXPECT_EQ(crypto::Base64UrlEncode(v.data), v.url);
    auto std = crypto::Base64Decode(v.standard);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(std.has_value()) << v.standard;
    EXPECT_EQ(*std, v.data);
    auto url = crypto::Base64UrlDecode(v.url);
    ASSERT_TRUE(url.has_value()) << v.url;
    EXPECT_EQ(*url, v.data);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so lengths 0, 37, 74 and so on cycle through all
  // three possible tail sizes.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string data = all.substr(0, n);
    EXPECT_EQ(*crypto::Base64UrlDecode(crypto::Base64UrlEncode(data)), data);
    EXPECT_EQ(*crypto::Base64Decode(crypto::Base64Encode(data)), data);
  }
}

TEST(Base64Url, RefusesPaddingAndForeignCharacters) {
  // "Z" and "Zm9vY" end in a lone character, whose six bits cannot fill a byte.
  for (const char* text : {"Zg==", "Zg=", "Zm8=", "=", "Zm9v=", "Z=g", "Zm9v+", "Zm9v/", "Zm 9v",
                           "Zm9v\n", "Zm9v.", "Z", "Zm9vY", "Zm9v\xc3\xa9"})
    EXPECT_FALSE(crypto::Base64UrlDecode(text).has_value()) << text;
  // The explicit length keeps the NUL inside the text; otherwise the decoder would see just "Zm".
  EXPECT_FALSE(crypto::Base64UrlDecode(std::string_view("Zm\0v", 4)).has_value());
}

TEST(Base64Url, IgnoresUnusedLowBitsOfTheLastCharacter) {
  // "Zh" carries the same byte as "Zg" with one unused bit set; decoders keep the byte.
  EXPECT_EQ(*crypto::Base64UrlDecode("Zh"), "f");
}

TEST(Base64, StandardDecodeRefusesMalformedText) {
  for (const char* text :
       {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v-_-_", "Zm9 v", "Zm=v", "Zg==Zg=="})
    EXPECT_FALSE(crypto::Base64Decode(text).has_value()) << text;
}

}  // namespace
