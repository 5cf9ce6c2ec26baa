// The client address that login throttling counts.
#include "api/client_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// The peer's address, or nginx's X-Real-IP from a loopback peer only.
TEST(ClientIP, XRealIPOnlyFromLoopback) {
  struct Case {
    std::string Peer, RealIP;
    std::optional<std::string> Want;
  } cases[] = {
      {"192.0.2.1:1234", "", "192.0.2.1"},
      {"192.0.2.1:1234", "203.0.113.9", "192.0.2.1"},  // a client cannot choose its address
      {"127.0.0.1:40000", "203.0.113.9", "203.0.113.9"},
      {"127.0.0.1:40000", "", "127.0.0.1"},
      {"127.0.0.1:40000", "not an address", "127.0.0.1"},
      {"[::1]:40000", "2001:db8::7", "2001:db8::7"},
      {"[::ffff:192.0.2.5]:80", "", "192.0.2.5"},
  };
  for (const auto& c : cases) {
    http::Fields headers;
    if (!c.RealIP.empty()) headers.set("X-Real-IP", c.RealIP);
    auto r = http::Request::Make("POST", "/api/login", "", headers, c.Peer);
    EXPECT_EQ(api::ClientIP(*r), c.Want) << c.Peer << " " << c.RealIP;
  }
}

}  // namespace
