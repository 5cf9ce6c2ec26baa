#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace crypto {

// Standard alphabet (A-Z a-z 0-9 + /) with = padding.
std::string Base64Encode(std::string_view data);
// Standard alphabet; the length must be a multiple of 4 with at most two = at the very end.
// No whitespace or other characters are skipped.
base::Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding, as in compact tokens.
std::string Base64UrlEncode(std::string_view data);
// URL-safe alphabet without padding: any = or other character outside the alphabet fails, and so
// does a length that leaves a single character in the last group.
base::Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace crypto
