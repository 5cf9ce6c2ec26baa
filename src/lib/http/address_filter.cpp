/*
 * Decides whether a connection to a socket address may go ahead. IPv4 and IPv6 addresses share one
 * 16-byte form, IPv4 being stored as ::ffff:a.b.c.d, so one prefix comparison serves both. Check
 * converts the socket address and asks Allows, which goes through the allowed networks first and
 * then falls back to the built-in blocks. ParseNetworks reads networks from a comma-separated list
 * into the same form. A refusal carries ErrAddressNotAllowed as its cause.
 */
#include "lib/http/address_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

namespace http {

namespace {

using Bytes = std::array<std::uint8_t, 16>;

Bytes mapped(const std::uint8_t v4[4]) {
  Bytes b{};
  b[10] = 0xff;
  b[11] = 0xff;
  std::memcpy(b.data() + 12, v4, 4);
  return b;
}

bool prefixMatches(const Bytes& a, const Bytes& net, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a.data(), net.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  // With all 128 bits compared, `whole` is 16, and going on would read past the end of the arrays.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (net[whole] & mask);
}

struct Block {
  Bytes Address;
  int PrefixBits;
};

Block v4Block(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  std::uint8_t v4[4] = {a, b, c, d};
  // The 96 fixed bits of the mapped form come before the IPv4 prefix, so a /8 becomes 104 bits.
  return {mapped(v4), 96 + bits};
}

// Each group is stored high byte first and groups left out stay zero, so {0x2002} stands for
// 2002::. At most eight groups fit.
Block v6Block(std::initializer_list<std::uint16_t> groups, int bits) {
  Bytes b{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    b[i++] = static_cast<std::uint8_t>(g >> 8);
    b[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  return {b, bits};
}

// IPv4 blocks that are not globally reachable (the IANA special-purpose registry), and the
// multicast and reserved space above them.
const std::vector<Block>& nonPublicV4() {
  static const std::vector<Block> blocks = {
      v4Block(0, 0, 0, 0, 8),        // "this network"
      v4Block(10, 0, 0, 0, 8),       // private
      v4Block(100, 64, 0, 0, 10),    // carrier-grade NAT
      v4Block(127, 0, 0, 0, 8),      // loopback
      v4Block(169, 254, 0, 0, 16),   // link-local
      v4Block(172, 16, 0, 0, 12),    // private
      v4Block(192, 0, 0, 0, 24),     // protocol assignments
      v4Block(192, 0, 2, 0, 24),     // documentation
      v4Block(192, 88, 99, 0, 24),   // 6to4 relay anycast (withdrawn)
      v4Block(192, 168, 0, 0, 16),   // private
      v4Block(198, 18, 0, 0, 15),    // benchmarking
      v4Block(198, 51, 100, 0, 24),  // documentation
      v4Block(203, 0, 113, 0, 24),   // documentation
      v4Block(224, 0, 0, 0, 4),      // multicast
      v4Block(240, 0, 0, 0, 4),      // reserved, broadcast
  };
  return blocks;
}

// IPv6 blocks inside the global unicast space 2000::/3 that are not globally reachable.
const std::vector<Block>& nonPublicV6() {
  static const std::vector<Block> blocks = {
      v6Block({0x2001, 0x0000}, 23),  // protocol assignments (Teredo, ORCHID, ...)
      v6Block({0x2001, 0x0db8}, 32),  // documentation
      v6Block({0x3fff, 0x0000}, 20),  // documentation
  };
  return blocks;
}

const Block kMapped = v6Block({0, 0, 0, 0, 0, 0xffff}, 96);
const Block kNat64 = v6Block({0x0064, 0xff9b, 0, 0, 0, 0}, 96);
const Block k6to4 = v6Block({0x2002}, 16);
// Three bits fix only the top of the first group, so this covers 2000:: up to the last address
// that starts with 3fff.
const Block kGlobalUnicast = v6Block({0x2000}, 3);

bool in(const Bytes& a, const Block& b) { return prefixMatches(a, b.Address, b.PrefixBits); }

bool publicV4(const std::uint8_t v4[4]) {
  Bytes m = mapped(v4);
  for (const Block& b : nonPublicV4())
    if (in(m, b)) return false;
  return true;
}

// The order matters. Mapped and NAT64 addresses lie outside 2000::/3 and would be refused by the
// later test even with a public IPv4 address inside; 6to4 addresses lie within it and would pass
// even with a private one.
bool isPublic(const Bytes& a) {
  // Forms that carry an IPv4 address reach that address: they are as public as it is.
  if (in(a, kMapped) || in(a, kNat64)) return publicV4(a.data() + 12);
  if (in(a, k6to4)) return publicV4(a.data() + 2);
  if (!in(a, kGlobalUnicast)) return false;  // loopback, unique-local, link-local, multicast, ...
  for (const Block& b : nonPublicV6())
    if (in(a, b)) return false;
  return true;
}

std::string text(const Bytes& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (in(a, kMapped)) {
    ::inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return buf;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool Network::Contains(const std::array<std::uint8_t, 16>& address) const {
  // An IPv6 network shorter than the IPv4-mapped block (::/0, say) speaks of IPv6 only.
  if (PrefixBits < 96 && in(address, kMapped)) return false;
  return prefixMatches(address, Address, PrefixBits);
}

base::Result<std::vector<Network>> ParseNetworks(std::string_view list) {
  std::vector<Network> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = trimBlanks(list.substr(0, comma));
    // Moves on before the entry is looked at, so that the `continue` below cannot meet the same
    // entry again.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    auto invalid = [&](std::string_view why) {
      return base::Fail(fmt::format("invalid network \"{}\": {}", entry, why));
    };
    std::size_t slash = entry.find('/');
    // inet_pton needs a terminated string, which a view does not promise. Without a slash the
    // whole entry is taken.
    std::string address(entry.substr(0, slash));
    Network n;
    int maxBits = 128;
    std::uint8_t v4[4];
    if (::inet_pton(AF_INET, address.c_str(), v4) == 1) {
      n.Address = mapped(v4);
      maxBits = 32;
    } else if (::inet_pton(AF_INET6, address.c_str(), n.Address.data()) != 1) {
      return invalid("not an IPv4 or IPv6 address");
    }
    // An entry without a prefix length means that single address.
    int bits = maxBits;
    if (slash != std::string_view::npos) {
      std::string_view digits = entry.substr(slash + 1);
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos)
        return invalid("the prefix length is not a number");
      bits = 0;
      for (char c : digits) bits = bits * 10 + (c - '0');
      if (bits > maxBits) return invalid(fmt::format("the prefix length is more than {}", maxBits));
    }
    n.PrefixBits = bits + (128 - maxBits);
    out.push_back(n);
  }
  return out;
}

bool AddressFilter::Allows(const std::array<std::uint8_t, 16>& address) const {
  for (const Network& n : allowed_) {
    if (n.Contains(address)) return true;
    // A NAT64 address reaches the IPv4 address it carries.
    if (in(address, kNat64)) {
      Bytes inner = mapped(address.data() + 12);
      if (n.Contains(inner)) return true;
    }
  }
  return isPublic(address);
}

base::Result<void> AddressFilter::Check(const sockaddr* address, socklen_t length) const {
  Bytes a{};
  // The length is tested along with the family, so an address too short for its structure ends in
  // the refusal below and is not read past its end.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in4;
    std::memcpy(&in4, address, sizeof in4);
    std::uint8_t v4[4];
    // sin_addr is in network byte order, so its bytes already stand in the order of the dotted
    // form.
    std::memcpy(v4, &in4.sin_addr, 4);
    a = mapped(v4);
  } else if (address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::memcpy(a.data(), &in6.sin6_addr, 16);
  } else {
    return base::Fail(base::Error::WithCause(
        fmt::format("connection of address family {} refused", address->sa_family),
        ErrAddressNotAllowed));
  }
  if (Allows(a)) return {};
  return base::Fail(
      base::Error::WithCause(fmt::format("connection to {} refused: not a public address", text(a)),
                             ErrAddressNotAllowed));
}

}  // namespace http
