#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/http/request.h"

namespace api {

// `text` as an IP address in its usual text form ("192.0.2.7", "2001:db8::1"; an IPv4 address
// mapped into IPv6 as IPv4), or none when it is no address. Brackets around IPv6 are taken.
std::optional<std::string> NormalizeIP(std::string_view text);

// The address of the client that sent `r`: the peer's, or, when the peer is on loopback (the nginx
// in front of the service), the one nginx passes in X-Real-IP, where that is an address. None
// when neither is known.
std::optional<std::string> ClientIP(const http::Request& r);

}  // namespace api
