#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

// A 16-byte UUID. Text forms: canonical (36 lowercase characters with hyphens) and the 32-digit
// form without hyphens that the game sees.
struct Uuid {
  std::array<std::uint8_t, 16> Bytes{};

  std::string String() const;  // canonical
  std::string Hex32() const;   // 32 lowercase digits

  // Accepts 32 hex digits; 36 with hyphens at 8-4-4-4-12; 38 with any two outer characters
  // around the 36 ("{...}"); and "urn:uuid:" (any letter case) before the 36. Digits of either case.
  static Result<Uuid> Parse(std::string_view text);

  bool operator==(const Uuid&) const = default;
};

}  // namespace base
