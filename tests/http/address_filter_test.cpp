/*
 * Exercises http::AddressFilter and http::ParseNetworks on literal addresses, without opening a
 * connection. Address text becomes a socket address and goes to Check, which either succeeds or
 * returns an error that matches http::ErrAddressNotAllowed. A filter built with no list is tried
 * on public and non-public ranges; filters built from a parsed list then show which refused
 * addresses become reachable. The parser is also tested alone, for the lists it accepts and for
 * the exact error text of those it rejects.
 */
#include "lib/http/address_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The address as a socket address of its own family, as a connection would use it.
base::Result<void> check(const http::AddressFilter& f, const std::string& text) {
  sockaddr_in in4{};
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    return f.Check(reinterpret_cast<const sockaddr*>(&in4), sizeof in4);
  }
  // A fatal assertion needs a void function, so a mistyped address is recorded as a failure and
  // the check still returns a result.
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) != 1) ADD_FAILURE() << text;
  in6.sin6_family = AF_INET6;
  return f.Check(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

http::AddressFilter allowing(std::string_view networks) {
  auto parsed = http::ParseNetworks(networks);
  // A list that does not parse fails the test here but yields an empty network list below, so the
  // caller goes on without reading a missing value.
  EXPECT_TRUE(parsed.has_value()) << networks;
  return http::AddressFilter(parsed.value_or(std::vector<http::Network>{}));
}

TEST(AddressFilter, OnlyPublicAddressesByDefault) {
  http::AddressFilter f;
  for (std::string a :
       {"8.8.8.8", "1.1.1.1", "93.184.216.34", "100.63.255.255", "100.128.0.0", "172.15.255.255",
        "172.32.0.0", "192.169.0.0", "198.20.0.0", "223.255.255.255", "2606:4700::1111",
        "2a00:1450:4001::1", "::ffff:8.8.8.8", "64:ff9b::808:808", "2002:808:808::1"})
    EXPECT_TRUE(check(f, a).has_value()) << a;
  for (std::string a : {"0.0.0.0",
                        "0.1.2.3",
                        "10.0.0.1",
                        "10.255.255.255",
                        "100.64.0.1",
                        "100.127.255.255",
                        "127.0.0.1",
                        "127.255.255.254",
                        "169.254.169.254",
                        "172.16.0.1",
                        "172.31.255.255",
                        "192.0.0.8",
                        "192.0.2.1",
                        "192.88.99.1",
                        "192.168.1.1",
                        "198.18.0.1",
                        "198.19.255.255",
                        "198.51.100.1",
                        "203.0.113.1",
                        "224.0.0.1",
                        "239.255.255.250",
                        "240.0.0.1",
                        "255.255.255.255",
                        "::",
                        "::1",
                        "::ffff:127.0.0.1",
                        "::ffff:10.0.0.1",
                        "::127.0.0.1",
                        "64:ff9b::7f00:1",
                        "64:ff9b:1::1",
                        "2002:7f00:1::1",
                        "2002:c0a8:101::1",
                        "fc00::1",
                        "fd12:3456::1",
                        "fe80::1",
                        "fec0::1",
                        "ff02::1",
                        "2001:db8::1",
                        "2001::1",
                        "3fff::1",
                        "100::1",
                        "5f00::1"}) {
    auto r = check(f, a);
    ASSERT_FALSE(r.has_value()) << a;
    EXPECT_TRUE(base::Is(r.error(), http::ErrAddressNotAllowed)) << a;
  }
  // The message names the IPv4 address that was judged, not the mapped form that was passed in.
  auto r = check(f, "::ffff:127.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "connection to 127.0.0.1 refused: not a public address");
  auto six = check(f, "fe80::1");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().Text(), "connection to fe80::1 refused: not a public address");
}

TEST(AddressFilter, AllowedNetworksAreReachable) {
  // Entries may have spaces around them, and an address without a prefix means that one host. The
  // /120 leaves the last 8 bits free, so it covers 64:ff9b::c0a8:0 to 64:ff9b::c0a8:ff.
  auto f = allowing(" 10.0.0.0/8 ,fd00::/8,127.0.0.1, 64:ff9b::c0a8:0/120");
  for (std::string a : {"10.1.2.3", "::ffff:10.1.2.3", "fd12::1", "127.0.0.1", "::ffff:127.0.0.1",
                        "64:ff9b::c0a8:5", "8.8.8.8"})
    EXPECT_TRUE(check(f, a).has_value()) << a;
  for (std::string a : {"127.0.0.2", "fc00::1", "::1", "192.168.0.5"})
    EXPECT_FALSE(check(f, a).has_value()) << a;
  // NAT64 reaches the IPv4 address it carries, so an allowed IPv4 network covers it.
  auto v4 = allowing("192.168.0.0/16");
  EXPECT_TRUE(check(v4, "64:ff9b::c0a8:105").has_value());
  EXPECT_FALSE(check(v4, "64:ff9b::a00:1").has_value());
  // Host bits beyond the prefix are ignored; /0 allows a whole family, and only that one.
  auto wide = allowing("10.1.2.3/8, ::/0");
  EXPECT_TRUE(check(wide, "10.200.0.1").has_value());
  EXPECT_TRUE(check(wide, "::1").has_value());
  EXPECT_TRUE(check(wide, "fe80::1").has_value());
  EXPECT_FALSE(check(wide, "192.168.0.1").has_value());
  EXPECT_FALSE(check(wide, "::ffff:192.168.0.1").has_value());
  auto all4 = allowing("0.0.0.0/0");
  EXPECT_TRUE(check(all4, "192.168.0.1").has_value());
  EXPECT_TRUE(check(all4, "::ffff:127.0.0.1").has_value());
  EXPECT_FALSE(check(all4, "::1").has_value());

  // A Unix socket address belongs to neither IP family, so it is refused even when both families
  // are allowed in full.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  auto other =
      allowing("::/0, 0.0.0.0/0").Check(reinterpret_cast<const sockaddr*>(&local), sizeof local);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), http::ErrAddressNotAllowed));
}

TEST(AddressFilter, ParsesNetworkLists) {
  for (std::string_view ok : {"", " ", ",", " , ,", "127.0.0.1", "10.0.0.0/8", "0.0.0.0/0", "::1",
                              "fd00::/8", "::/0", "2001:db8::/128,192.168.0.0/16"})
    EXPECT_TRUE(http::ParseNetworks(ok).has_value()) << ok;
  // Blank pieces between commas are dropped, which leaves two networks out of five pieces.
  EXPECT_EQ(http::ParseNetworks(" , 10.0.0.0/8,, ::1 ,")->size(), 2u);
  struct Case {
    std::string_view Text, Want;
  };
  const std::vector<Case> bad = {
      {"10.0.0.0/33", "invalid network \"10.0.0.0/33\": the prefix length is more than 32"},
      {"::/129", "invalid network \"::/129\": the prefix length is more than 128"},
      {"10.0.0/8", "invalid network \"10.0.0/8\": not an IPv4 or IPv6 address"},
      {"localhost", "invalid network \"localhost\": not an IPv4 or IPv6 address"},
      {"127.0.0.1, example.com", "invalid network \"example.com\": not an IPv4 or IPv6 address"},
      {"fe80::1%lo", "invalid network \"fe80::1%lo\": not an IPv4 or IPv6 address"},
      {"10.0.0.0/", "invalid network \"10.0.0.0/\": the prefix length is not a number"},
      {"10.0.0.0/-1", "invalid network \"10.0.0.0/-1\": the prefix length is not a number"},
      {"10.0.0.0/8/8", "invalid network \"10.0.0.0/8/8\": the prefix length is not a number"},
      {"10.0.0.0/0008", "invalid network \"10.0.0.0/0008\": the prefix length is not a number"},
  };
  for (const auto& c : bad) {
    auto r = http::ParseNetworks(c.Text);
    ASSERT_FALSE(r.has_value()) << c.Text;
    EXPECT_EQ(r.error().Text(), c.Want);
  }
}

}  // namespace
