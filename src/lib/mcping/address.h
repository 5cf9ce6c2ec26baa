#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace mcping {

// A server address split into its host and port texts. An IPv6 literal loses its brackets; Port
// is empty when the address names none (or ends in a bare colon).
struct Address {
  std::string Host;
  std::string Port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port" at the last colon. Anything else with colons
// (an IPv6 literal with a port but without brackets, stray brackets) is an error.
base::Result<Address> ParseAddress(std::string_view text);

// Reads the port the way the handshake carries it: an unsigned integer literal up to 65535 in
// decimal, 0x hexadecimal, 0o or leading-0 octal, or 0b binary, with single underscores allowed
// between digits and after a base prefix.
base::Result<std::uint16_t> ParsePortNumber(std::string_view text);

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace mcping
