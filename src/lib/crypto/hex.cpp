/*
 * Writes bytes as hexadecimal text, high nibble first, so byte 0xAB becomes "ab"; the text
 * overload views its characters as unsigned bytes and forwards them.
 */
#include "lib/crypto/hex.h"

namespace crypto {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  return Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace crypto
