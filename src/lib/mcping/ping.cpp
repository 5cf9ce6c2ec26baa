/*
 * Performs a server-list ping as a chain of coroutines. PingClient::Ping starts pingOnStrand on a
 * new strand, which races exchange against the overall time limit. The exchange picks candidate
 * addresses, connects to the first that answers through connectWithLimit and connectTo, then sends
 * the handshake and status request, reads the status, and times a ping and its pong. It records
 * its current step in a variable owned by pingOnStrand, so a timeout can name the step it
 * interrupted.
 */
#include "lib/mcping/ping.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "lib/base/time.h"
#include "lib/mcping/address.h"
#include "lib/mcping/framing.h"

namespace mcping {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an awaited operation return its error code as part of a tuple instead of throwing. A timer
// wait therefore also ends as a normal completion, which the races built with || below depend on.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view stepConnect = "failed to connect";
constexpr std::string_view stepPort = "failed to read port";
constexpr std::string_view stepHandshake = "failed to send handshake";
constexpr std::string_view stepStatusRequest = "failed to send status request";
constexpr std::string_view stepStatusResponse = "failed to receive status response";
constexpr std::string_view stepStatusText = "failed to decode status text";
constexpr std::string_view stepPingRequest = "failed to send ping request";
constexpr std::string_view stepPong = "failed to receive pong";
constexpr std::string_view stepPongValue = "failed to decode pong";

struct Candidate {
  std::string Host;
  std::string Port;
};

// Holds references only, so the client that owns the resolver and options has to outlive each
// coroutine given a copy.
struct Settings {
  Resolver& Dns;
  const PingOptions& Options;
  const RandomSource& Random;
};

// Reads packets off the socket through a small buffer; bytes past one packet stay for the next.
class PacketReader {
 public:
  explicit PacketReader(tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<base::Result<Packet>> Read() {
    FrameDecoder decoder;
    for (;;) {
      // The socket is read only once the buffered bytes are used up. A packet that came in
      // together with the previous one is thus decoded without waiting for the network.
      if (pos_ == end_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), tuple);
        if (ec == asio::error::eof)
          co_return base::Fail(decoder.Started()
                                   ? "connection closed by the server in the middle of a packet"
                                   : "connection closed by the server");
        if (ec) co_return base::Fail(ec.message());
        pos_ = 0;
        end_ = n;
      }
      auto used = decoder.Feed(std::span(buffer_.data() + pos_, end_ - pos_));
      if (!used) co_return base::Fail(used.error());
      pos_ += *used;
      if (decoder.Done()) co_return std::move(decoder.Result());
    }
  }

 private:
  tcp::socket& socket_;
  std::array<std::uint8_t, 4096> buffer_;
  std::size_t pos_ = 0, end_ = 0;
};

// The coroutine keeps a reference to the bytes. Passing a temporary Frame works because callers
// await the send in the same full expression, which keeps the temporary alive until the write
// ends.
asio::awaitable<base::Result<void>> send(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), tuple);
  if (ec) co_return base::Fail(ec.message());
  co_return base::Result<void>{};
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Resolves and connects one candidate. A numeric port is taken in decimal; anything else is
// handed to the resolver as a service name.
asio::awaitable<base::Result<void>> connectTo(const Settings& s, tcp::socket& socket,
                                              const Candidate& c) {
  std::string service = c.Port;
  if (allDigits(service)) {
    std::uint32_t port = 0;
    for (char ch : service) {
      port = port * 10 + static_cast<std::uint32_t>(ch - '0');
      // Checking after each digit stops long before the 32-bit value could wrap, however many
      // digits there are. Leading zeros vanish in the conversion back to text: "0080" becomes
      // "80".
      if (port > 0xFFFF)
        co_return base::Fail(fmt::format("{}: invalid port", JoinHostPort(c.Host, c.Port)));
    }
    service = std::to_string(port);
  }
  auto endpoints = co_await s.Dns.LookupHost(c.Host, service);
  if (!endpoints) co_return base::Fail(endpoints.error());
  if (endpoints->empty())
    co_return base::Fail(fmt::format("{}: no addresses", JoinHostPort(c.Host, c.Port)));
  std::optional<base::Error> first;
  for (const auto& ep : *endpoints) {
    boost::system::error_code ignored;
    // A failed attempt leaves the socket open. Closing it lets async_connect open it anew with the
    // protocol of the next endpoint, which may be IPv6 after IPv4.
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(ep, tuple);
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ignored);  // our writes are small and latency counts
      co_return base::Result<void>{};
    }
    if (!first)
      first = base::Error(
          fmt::format("{}: {}", JoinHostPort(ep.address().to_string(), std::to_string(ep.port())),
                      ec.message()));
  }
  // The endpoint list is not empty here and each failed attempt gets past the check above, so
  // first is set.
  co_return base::Fail(*first);
}

asio::awaitable<base::Result<void>> connectWithLimit(const Settings& s, tcp::socket& socket,
                                                     const Candidate& c) {
  asio::steady_timer timer(co_await asio::this_coro::executor, s.Options.ConnectLimit);
  // The || operator cancels the side that loses and waits for it to end before returning, so
  // connectTo no longer uses the socket or the references afterwards. Index 0 means that the
  // connection attempt finished first, whether it succeeded or failed.
  auto outcome = co_await (connectTo(s, socket, c) || timer.async_wait(tuple));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return base::Fail(fmt::format("{}: connect time limit of {} reached",
                                   JoinHostPort(c.Host, c.Port),
                                   base::FormatDuration(s.Options.ConnectLimit)));
}

asio::awaitable<base::Result<PingResult>> exchange(const Settings& s, std::string_view& step,
                                                   std::string address) {
  step = stepConnect;
  auto parsed = ParseAddress(address);
  if (!parsed) co_return base::Fail(base::Wrap(stepConnect, parsed.error()));

  std::vector<Candidate> candidates;
  if (parsed->Port.empty()) {
    // A failed SRV lookup only means there are no SRV candidates.
    auto records = co_await s.Dns.LookupSRV("_minecraft._tcp." + parsed->Host);
    if (records)
      for (auto& r : OrderSRV(std::move(*records), s.Random))
        candidates.push_back({std::move(r.Target), std::to_string(r.Port)});
    // The host itself comes last, so it is tried when there are no SRV records or when none of
    // their targets can be reached.
    candidates.push_back({parsed->Host, std::to_string(DefaultPort)});
  } else {
    candidates.push_back({parsed->Host, parsed->Port});
  }

  tcp::socket socket(co_await asio::this_coro::executor);
  std::optional<base::Error> firstError;
  bool connected = false;
  for (const auto& c : candidates) {
    auto r = co_await connectWithLimit(s, socket, c);
    if (r) {
      connected = true;
      break;
    }
    // The first failure is the one reported, as it belongs to the most preferred candidate. There
    // is always at least one candidate, so it is set whenever none connected.
    if (!firstError) firstError = r.error();
  }
  if (!connected) co_return base::Fail(base::Wrap(stepConnect, *firstError));

  // The handshake names the address as written, never an SRV target.
  std::uint16_t port = DefaultPort;
  // A service name is good enough for connecting, but the handshake needs a number, so the port is
  // parsed separately here.
  if (!parsed->Port.empty()) {
    step = stepPort;
    auto p = ParsePortNumber(parsed->Port);
    if (!p) co_return base::Fail(base::Wrap(stepPort, p.error()));
    port = *p;
  }
  std::string handshake;
  AppendVarInt(handshake, ProtocolVersion);
  AppendString(handshake, parsed->Host);
  AppendUnsignedShort(handshake, port);
  AppendVarInt(handshake, 1);  // next state: status

  step = stepHandshake;
  if (auto r = co_await send(socket, Frame(0, handshake)); !r)
    co_return base::Fail(base::Wrap(step, r.error()));
  step = stepStatusRequest;
  if (auto r = co_await send(socket, Frame(0, {})); !r)
    co_return base::Fail(base::Wrap(step, r.error()));

  // One reader serves both packets, since its buffer may already hold bytes that follow the status
  // response.
  PacketReader reader(socket);
  step = stepStatusResponse;
  auto status = co_await reader.Read();
  if (!status) co_return base::Fail(base::Wrap(step, status.error()));
  step = stepStatusText;
  auto text = FieldReader(status->Body).String(s.Options.MaxStatusLength);
  if (!text) co_return base::Fail(base::Wrap(step, base::Wrap("field 0", text.error())));
  // The text has been copied out, so the body's memory is released before the wait for the pong.
  status->Body = {};

  // Latency is measured on the steady clock, which wall clock adjustments do not affect. The
  // system time in seconds is only the payload that the server has to echo.
  auto start = std::chrono::steady_clock::now();
  std::int64_t sent = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string ping;
  AppendLong(ping, sent);
  step = stepPingRequest;
  if (auto r = co_await send(socket, Frame(1, ping)); !r)
    co_return base::Fail(base::Wrap(step, r.error()));
  step = stepPong;
  auto pong = co_await reader.Read();
  if (!pong) co_return base::Fail(base::Wrap(step, pong.error()));
  step = stepPongValue;
  auto echoed = FieldReader(pong->Body).Long();
  if (!echoed) co_return base::Fail(base::Wrap(step, base::Wrap("field 0", echoed.error())));
  auto latency = std::chrono::steady_clock::now() - start;
  if (*echoed != sent)
    co_return base::Fail(fmt::format("pong mismatch: sent {}, received {}", sent, *echoed));

  boost::system::error_code ignored;
  socket.close(ignored);
  co_return PingResult{std::move(*text),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(latency)};
}

// Settings and address are taken by value so that they live in this coroutine's frame for the
// whole ping.
asio::awaitable<base::Result<PingResult>> pingOnStrand(Settings s, std::string address) {
  std::string_view step = stepConnect;
  asio::steady_timer timer(co_await asio::this_coro::executor, s.Options.ExchangeLimit);
  // By the time this returns, the exchange has ended even if the timer won, so step can be read
  // without a concurrent writer and holds the last step begun.
  auto outcome = co_await (exchange(s, step, std::move(address)) || timer.async_wait(tuple));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return base::Fail(
      base::Wrap(step, base::Error(fmt::format("time limit of {} for the exchange reached",
                                               base::FormatDuration(s.Options.ExchangeLimit)))));
}

}  // namespace

PingClient::PingClient(Resolver& dns, PingOptions options)
    : dns_(dns), options_(std::move(options)) {
  if (!options_.Random) options_.Random = DefaultRandom();
}

asio::awaitable<base::Result<PingResult>> PingClient::Ping(std::string address) const {
  // Every step of one ping, and its timers, run on one strand: the timers cancel socket
  // operations, which must not race them on another thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, pingOnStrand(Settings{dns_, options_, options_.Random}, std::move(address)),
      asio::use_awaitable);
}

}  // namespace mcping
