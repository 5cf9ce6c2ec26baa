#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace mcping {

struct SrvRecord {
  std::string Target;
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;

  bool operator==(const SrvRecord&) const = default;
};

// Name lookups of the ping, behind an interface so that tests can answer them. Both operations
// must finish promptly when the awaiting coroutine is cancelled (the ping's time limits rely on
// it), and must not block the calling thread.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // The SRV records of `name` (such as "_minecraft._tcp.example.com") in any order.
  virtual boost::asio::awaitable<base::Result<std::vector<SrvRecord>>> LookupSRV(
      std::string name) = 0;

  // The endpoints of `host` (a name or an IP literal) at `service`, a decimal port number or a
  // service name, in the order they should be tried.
  virtual boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>>
  LookupHost(std::string host, std::string service) = 0;
};

// A uniform random number in [0, bound].
using RandomSource = std::function<std::uint32_t(std::uint32_t bound)>;

// A source backed by a per-thread generator seeded from the system.
RandomSource DefaultRandom();

// Orders records as RFC 2782 asks: ascending priority; within a priority, repeated weighted
// random picks (zero weights first in the running sums, so they are chosen rarely).
std::vector<SrvRecord> OrderSRV(std::vector<SrvRecord> records, const RandomSource& random);

}  // namespace mcping
