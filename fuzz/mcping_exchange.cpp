// The server-list ping as the poller runs it (mcping::PingClient over loopback TCP) against a
// server that answers the status request with the fuzzer's bytes and the ping with an echo or
// more of the fuzzer's bytes. This reaches the ping's own packet reader, which keeps the bytes
// past one packet for the next.
//
// Checks beyond the sanitizers: the ping succeeds exactly when the stream holds a status packet
// whose first field is a string and then a packet echoing the ping's value, and then hands back
// that string unchanged.

#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "lib/mcping/framing.h"
#include "lib/mcping/ping.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "mcping_exchange: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Every name is the loopback listener.
class LoopbackResolver : public mcping::Resolver {
 public:
  asio::awaitable<base::Result<std::vector<mcping::SrvRecord>>> LookupSRV(std::string) override {
    co_return std::vector<mcping::SrvRecord>{};
  }
  asio::awaitable<base::Result<std::vector<tcp::endpoint>>> LookupHost(std::string,
                                                                       std::string port) override {
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(port)))};
  }
};

struct Harness {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  LoopbackResolver dns;
  std::optional<mcping::PingClient> client;
  int listenFd = -1;
  std::uint16_t port = 0;

  Harness() {
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd, 16) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      fail("cannot listen on loopback");
    port = ntohs(a.sin_port);
    mcping::PingOptions options;
    options.ConnectLimit = std::chrono::seconds(3);
    options.ExchangeLimit = std::chrono::seconds(3);
    client.emplace(dns, options);
    runner = std::thread([this] { io.run(); });
  }
};

Harness& harness() {
  static Harness* h = new Harness;  // lives until the process ends, with its thread
  return *h;
}

// Waits for input on `fd`. The wait is far beyond the ping's own 3-second limit, so that only a
// client that hangs fails it, not one slowed down by a loaded machine. libFuzzer's timer signal
// interrupts waits.
void waitReadable(int fd, const char* what) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 20000);
  while (n < 0 && errno == EINTR);
  if (n <= 0) fail(what);
}

ssize_t readSome(int fd, char* buf, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

bool readExact(int fd, std::size_t n, std::string& out) {
  out.clear();
  while (out.size() < n) {
    waitReadable(fd, "the client stalled");
    char buf[64];
    ssize_t got = readSome(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client gave up and reset the connection
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the client closes, so that closing our side never resets data in flight.
void drain(int fd) {
  char buf[256];
  for (;;) {
    waitReadable(fd, "the client did not close");
    if (readSome(fd, buf, sizeof buf) <= 0) return;
  }
}

// The first packet of `stream` and the bytes after it; nullopt when it is incomplete or refused.
std::optional<std::pair<mcping::Packet, std::string>> firstPacket(std::string_view stream) {
  mcping::FrameDecoder d;
  auto used = d.Feed(std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
  if (!used || !d.Done()) return std::nullopt;
  return std::make_pair(std::move(d.Result()), std::string(stream.substr(*used)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  bool echo = in.ConsumeBool();
  std::string status = in.ConsumeRandomLengthString(8192);
  std::string pong = in.ConsumeRemainingBytesAsString();

  Harness& h = harness();
  auto ping = asio::co_spawn(h.io, h.client->Ping("127.0.0.1:" + std::to_string(h.port)),
                             asio::use_future);
  int fd;
  do fd = ::accept4(h.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) fail("accept", std::strerror(errno));

  // Handshake (one length byte for this short host) and the empty status request.
  std::string got;
  if (!readExact(fd, 1, got)) fail("no handshake");
  if (!readExact(fd, static_cast<unsigned char>(got[0]) + 2u, got)) fail("no status request");
  writeAll(fd, status);

  // What the client must make of the stream.
  std::optional<std::string> text;
  auto first = firstPacket(status);
  if (first) {
    auto s = mcping::FieldReader(first->first.Body).String();
    if (s) text = std::move(*s);
  }
  bool expectOk = false;
  if (text) {
    std::string ping;
    if (!readExact(fd, 10, ping)) fail("no ping after a readable status");
    std::string reply = echo ? ping : pong;
    writeAll(fd, reply);
    auto sent = mcping::FieldReader(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()) + 2, 8)).Long();
    auto next = firstPacket(first->second + reply);
    if (next) {
      auto echoed = mcping::FieldReader(next->first.Body).Long();
      expectOk = echoed && sent && *echoed == *sent;
    }
  }
  ::shutdown(fd, SHUT_WR);
  drain(fd);
  ::close(fd);

  auto result = ping.get();
  if (result.has_value() != expectOk)
    fail(expectOk ? "the ping failed on a good exchange" : "the ping passed a bad exchange",
         result ? result->StatusJSON : result.error().Text());
  if (result && result->StatusJSON != *text) fail("the status text came back changed");
  return 0;
}
