/*
 * Converts UUIDs between 16 bytes and text. Parsing picks the form by length alone, strips
 * whatever surrounds the digits and leaves one routine to read them; both output forms start from
 * the same 32 digits.
 */
#include "lib/base/uuid.h"

#include <strings.h>

namespace base {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 digits from `text`, skipping hyphens at the canonical positions when `hyphens`.
Result<Uuid> parseDigits(std::string_view text, bool hyphens) {
  Uuid u;
  std::size_t pos = 0;
  // Nothing here checks the end of the text, so the caller must pass exactly 32 characters, or 36
  // with hyphens. Hyphens come before bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and
  // 23.
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return Fail("invalid UUID format");
      ++pos;
    }
    int hi = hexValue(text[pos]), lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    u.Bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

}  // namespace

std::string Uuid::Hex32() const {
  std::string out;
  out.reserve(32);
  for (auto b : Bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string Uuid::String() const {
  std::string hex = Hex32();
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

Result<Uuid> Uuid::Parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parseDigits(text, false);
    case 36:
      return parseDigits(text, true);
    case 38:
      return parseDigits(text.substr(1, 36), true);
    case 45:
      // The view need not end in a NUL; the count of 9 stays within the 45 characters already
      // established.
      if (strncasecmp(text.data(), "urn:uuid:", 9) != 0)
        return Fail("invalid urn prefix: " + std::string(text.substr(0, 9)));
      return parseDigits(text.substr(9), true);
    default:
      return Fail("invalid UUID length: " + std::to_string(text.size()));
  }
}

}  // namespace base
