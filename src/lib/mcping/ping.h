#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/mcping/resolver.h"
#include "lib/mcping/status.h"

namespace mcping {

inline constexpr std::int32_t ProtocolVersion = 764;
inline constexpr std::uint16_t DefaultPort = 25565;

// Time limits of one ping; reaching either fails it. Each candidate address gets
// ConnectTimeLimit for its name lookup and TCP connect, enough for a few lost SYNs on a real
// network. The whole exchange (SRV lookup, all candidates, handshake, status, ping and pong) gets
// ExchangeTimeLimit, so a server that accepts and then stays silent or trickles bytes costs one
// task for ten seconds per poll cycle, far inside the one-minute cadence.
inline constexpr std::chrono::milliseconds ConnectTimeLimit{5'000};
inline constexpr std::chrono::milliseconds ExchangeTimeLimit{10'000};

struct PingOptions {
  std::chrono::milliseconds ConnectLimit = ConnectTimeLimit;
  std::chrono::milliseconds ExchangeLimit = ExchangeTimeLimit;
  // A longer status text fails the ping as undecodable: nothing would decode it (DecodeStatus).
  std::size_t MaxStatusLength = MaxStatusBytes;
  RandomSource Random;  // weighted SRV order; empty takes DefaultRandom()
};

struct PingResult {
  std::string StatusJSON;              // the status text exactly as the server sent it
  std::chrono::nanoseconds Latency{};  // from sending the ping to reading the pong

  // Whole milliseconds, the fraction cut off.
  std::int64_t LatencyMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Latency).count();
  }
};

// The server-list ping: one TCP connection, handshake (next state status), status request and
// response, ping and pong. Failures name the failed step and carry their cause ("failed to
// connect: ...", "failed to receive status response: ..."), except a pong that does not echo the
// ping ("pong mismatch: ..."). Any number of pings may run at once; each runs on a strand of the
// caller's executor and never blocks a thread. The client must outlive its pings.
class PingClient {
 public:
  explicit PingClient(Resolver& dns, PingOptions options = {});

  // `address` is "host", "host:port", "[v6]" or "[v6]:port". Without a port the SRV records of
  // _minecraft._tcp.<host> are tried in RFC 2782 order, then the host at 25565.
  boost::asio::awaitable<base::Result<PingResult>> Ping(std::string address) const;

 private:
  Resolver& dns_;
  PingOptions options_;
};

}  // namespace mcping
