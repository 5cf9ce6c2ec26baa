#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/errors.h"
#include "api/middleware.h"

namespace api {

// The claim user_id as an integer, its fraction dropped (and held to the 64-bit range); nullopt
// when it is missing or not a number.
std::optional<std::int64_t> UserIDClaim(const Claims& claims);

// 500 "Could not get claims from context": a handler behind the token check found no claims.
inline const Answer& NoClaims() {
  static const Answer answer = Answer::Text(500, "Could not get claims from context");
  return answer;
}

// A name for the kind of a claim's value, for log lines: "missing", "null", "bool", "number",
// "string", "array" or "object".
std::string_view ClaimKind(const Claims& claims, std::string_view name);

}  // namespace api
