#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace crypto {

// Every verification failure is this error or wraps it; the wrapping text names the rule.
inline const base::Error ErrInvalidToken{"invalid token"};

// A compact JSON Web Token: header {"alg":"HS256","typ":"JWT"}, the claims as compact JSON with
// members in byte order of their keys (also in nested objects), HMAC-SHA-256 keyed with
// `secret`. Integers are written as integers; other numbers in their shortest form. Fails for a
// number that JSON cannot hold (NaN, infinity).
base::Result<std::string> SignHS256(const boost::json::object& claims, std::string_view secret);

// Verifies a compact token signed with HS256, HS384 or HS512 under `secret` and returns its
// claims, every number converted to double. `exp` and `nbf` must be numbers when present (0
// counts as absent) and are read as whole seconds: the token is valid while `now` is strictly
// before `exp` and not before `nbf`, with no allowance for clock skew. A payload of null gives
// an empty map.
base::Result<boost::json::object> Verify(std::string_view token, std::string_view secret,
                                         std::chrono::system_clock::time_point now);

}  // namespace crypto
