/*
 * Encodes and decodes base64 in two alphabets through one shared encoder and one shared decoder.
 * The public functions choose the alphabet and deal with padding: the standard decoder strips it
 * first, while the URL decoder passes the text on whole. Decoding stops at the first bad character
 * and returns an error, without the bytes read so far.
 */
#include "lib/crypto/base64.h"

#include <array>
#include <cstdint>

namespace crypto {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable t{};
  // Zero is the value of 'A', so characters outside the alphabet need a negative mark.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStd);
constexpr DecodeTable kUrlTable = makeTable(kUrl);

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5 and 46, written
    // TWFu.
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One leftover byte needs two characters, the second padded with zero bits: "M" gives 19 and 16,
  // so TQ, or TQ== with padding.
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text; unused low bits of the last character are ignored.
base::Result<std::string> decode(std::string_view text, const DecodeTable& table) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return base::Fail("illegal base64 data: truncated final group");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return base::Fail("illegal base64 data at input byte " + std::to_string(i));
    // At most 6 bits wait from earlier characters, so the mask loses nothing still needed. For TQ,
    // 19 then 16 make 1232; with 12 bits held, shifting by 4 yields 77, "M".
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string Base64UrlEncode(std::string_view data) { return encode(data, kUrl, false); }

base::Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return base::Fail("illegal base64 data: length is not a multiple of 4");
  std::string_view body = text;
  // The longer suffix is tested first, and at most two = are removed. One left in the body fails
  // in the table lookup.
  if (body.ends_with("==")) {
    body.remove_suffix(2);
  } else if (body.ends_with('=')) {
    body.remove_suffix(1);
  }
  return decode(body, kStdTable);
}

base::Result<std::string> Base64UrlDecode(std::string_view text) { return decode(text, kUrlTable); }

}  // namespace crypto
