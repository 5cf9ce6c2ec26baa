#pragma once

#include <string>
#include <string_view>

namespace crypto {

// HMAC (RFC 2104) of `data` keyed with `key`; the raw MAC bytes (32, 48 or 64).
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha384(std::string_view key, std::string_view data);
std::string HmacSha512(std::string_view key, std::string_view data);

// True when a and b hold the same bytes. For equal lengths the time taken does not depend on
// where they differ; the lengths themselves are not treated as secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace crypto
