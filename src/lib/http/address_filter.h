#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace http {

// Cause of a connection the filter refused, reachable with base::Is through the client's error.
inline const base::Error ErrAddressNotAllowed{"address not allowed"};

// An IPv4 or IPv6 network. IPv4 is kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so one
// comparison serves both families and a mapped address matches the IPv4 network it names. An
// IPv6 network wider than the mapped block (::/0) covers no IPv4 address.
struct Network {
  std::array<std::uint8_t, 16> Address{};
  int PrefixBits = 0;  // of the 128-bit form

  bool Contains(const std::array<std::uint8_t, 16>& address) const;
};

// A comma-separated list of networks in CIDR notation ("10.0.0.0/8, fd00::/8"); a bare address is
// a network of that one address. Host bits beyond the prefix are ignored; blanks around entries
// and empty entries are skipped. A malformed entry fails with its text.
base::Result<std::vector<Network>> ParseNetworks(std::string_view text);

// Decides which addresses a connection may go to: public unicast addresses, and those of the
// allowed networks. Not public: unspecified, loopback, private, carrier-grade NAT, link-local,
// unique-local, multicast, documentation, benchmarking and reserved blocks, and IPv6 forms that
// embed such an IPv4 address (IPv4-mapped, NAT64, 6to4). Checked on the address a socket is about
// to connect to, so redirects and names that resolve differently from one moment to the next
// are covered alike.
class AddressFilter {
 public:
  explicit AddressFilter(std::vector<Network> allowed = {}) : allowed_(std::move(allowed)) {}

  // Fails, with ErrAddressNotAllowed as the cause and the address in the text, for any address
  // that is neither public nor allowed, and for families other than IPv4 and IPv6.
  base::Result<void> Check(const sockaddr* address, socklen_t length) const;

  // The same decision on the 16-byte form (IPv4 mapped).
  bool Allows(const std::array<std::uint8_t, 16>& address) const;

  const std::vector<Network>& Allowed() const { return allowed_; }

 private:
  std::vector<Network> allowed_;
};

}  // namespace http
