#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crypto {

// Lowercase hexadecimal, two digits per byte.
std::string Hex(std::span<const std::uint8_t> bytes);
std::string Hex(std::string_view bytes);

}  // namespace crypto
