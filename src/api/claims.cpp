/*
 * Reads single claims out of a verified token payload without trusting their presence or type.
 */
#include "api/claims.h"

#include <cmath>
#include <limits>

#include "lib/json/decode.h"

namespace api {

std::optional<std::int64_t> UserIDClaim(const Claims& claims) {
  auto it = claims.find("user_id");
  if (it == claims.end() || !it->value().is_number()) return std::nullopt;
  // Truncation goes toward zero: 7.9 gives 7 and -7.9 gives -7.
  double d = std::trunc(it->value().to_number<double>());
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double limit = 9223372036854775808.0;
  if (d >= limit) return std::numeric_limits<std::int64_t>::max();
  // Exactly -2^63 passes on to the cast, as it equals the smallest value.
  if (d < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string_view ClaimKind(const Claims& claims, std::string_view name) {
  auto it = claims.find(name);
  return it == claims.end() ? "missing" : json::KindName(it->value());
}

}  // namespace api
