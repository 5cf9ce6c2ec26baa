/*
 * Implements the loopback peers of the ping tests with blocking sockets on their own threads and a
 * table-driven resolver made of coroutines. Server sockets are bound to a port the kernel picks,
 * which is read back for the test to connect to. A scripted server hands each accepted connection
 * to a worker thread, where the script uses the Conn helpers to read packets and records them in a
 * Seen under the caller's mutex. The DNS server instead polls one UDP socket and builds its
 * replies from tables behind a mutex. Destructors stop and join the threads before closing the
 * listening or DNS socket.
 */
#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <stdexcept>

#include "lib/mcping/framing.h"

namespace mcping::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("getsockname");
  return ntohs(sa.sin_port);
}

// The port is left at 0, so the kernel assigns a free one and tests running side by side don't
// collide; boundPort finds out which.
int bindLoopback(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("bind");
  return fd;
}

// The timer is set to the largest time point, so in practice only cancellation ends the wait.
// as_tuple delivers the abort as a value instead of an exception, which lets the coroutine finish
// with an ordinary error.
asio::awaitable<base::Error> hang() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return base::Error("lookup cancelled");
}

}  // namespace

// Loops because recv on a stream may return fewer bytes than asked. On failure out still has size
// n, with zero bytes where nothing arrived, so callers must check the result before using it.
bool Conn::ReadExact(std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(Fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Each byte carries seven bits, lowest group first, and its high bit says that another byte
// follows. DD C7 01 gives 93 + 71 * 128 + 1 * 16384 = 25565. Collecting in an unsigned value lets
// the fifth byte reach the sign bit; a fifth byte that still asks for more is refused.
std::optional<std::int32_t> Conn::ReadVarInt() {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    std::string b;
    if (!ReadExact(1, b)) return std::nullopt;
    auto byte = static_cast<std::uint8_t>(b[0]);
    v |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::pair<std::int32_t, std::string>> Conn::ReadPacket() {
  auto len = ReadVarInt();
  // The length is checked before the frame is allocated, so a garbage prefix can't request a huge
  // buffer. Zero is refused too, as a packet needs at least its id.
  if (!len || *len < 1 || *len > 65536) return std::nullopt;
  std::string frame;
  if (!ReadExact(static_cast<std::size_t>(*len), frame)) return std::nullopt;
  std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
  FieldReader r(bytes);
  auto id = r.VarInt();
  if (!id) return std::nullopt;
  // The id has variable length, so the body is located from the end: with a 3-byte frame and a
  // 1-byte id, Remaining is 2 and the body starts at offset 1.
  return std::make_pair(*id, frame.substr(frame.size() - r.Remaining()));
}

void Conn::Write(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    ssize_t r = ::send(Fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return;
    sent += static_cast<std::size_t>(r);
  }
}

void Conn::WaitForClose() {
  char buf[512];
  while (::recv(Fd, buf, sizeof buf, 0) > 0) {
  }
}

bool ReadHandshakeAndRequest(Conn& c, Seen& seen, std::mutex& mutex) {
  auto hs = c.ReadPacket();
  if (!hs || hs->first != 0) return false;
  std::vector<std::uint8_t> body(hs->second.begin(), hs->second.end());
  FieldReader r(body);
  auto protocol = r.VarInt();
  auto host = r.String();
  auto port = r.UnsignedShort();
  auto next = r.VarInt();
  if (!protocol || !host || !port || !next || r.Remaining() != 0) return false;
  auto req = c.ReadPacket();
  if (!req) return false;
  // The lock is taken after both packets have been read, so it isn't held during blocking reads
  // and seen is filled as a whole or left untouched. The id of the second packet is recorded, not
  // checked.
  std::lock_guard lock(mutex);
  seen.Protocol = *protocol;
  seen.Host = *host;
  seen.Port = *port;
  seen.NextState = *next;
  seen.StatusRequestId = req->first;
  seen.StatusRequestBodySize = req->second.size();
  return true;
}

bool ReadPing(Conn& c, Seen& seen, std::mutex& mutex) {
  auto ping = c.ReadPacket();
  if (!ping) return false;
  std::vector<std::uint8_t> body(ping->second.begin(), ping->second.end());
  FieldReader r(body);
  auto v = r.Long();
  if (!v || r.Remaining() != 0) return false;
  std::lock_guard lock(mutex);
  seen.PingId = ping->first;
  seen.Ping = *v;
  return true;
}

// The socket listens before the constructor returns, so a client may connect at once and wait in
// the backlog until the acceptor thread gets to it.
ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listenFd_ = bindLoopback(SOCK_STREAM);
  if (::listen(listenFd_, 256) != 0) throw std::runtime_error("listen");
  port_ = boundPort(listenFd_);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mutex_);
      // The worker owns fd and closes it when the script returns. Nothing here catches exceptions,
      // so a script must return instead of throwing.
      workers_.emplace_back([this, fd] {
        Conn c{fd};
        script_(c);
        ::close(fd);
      });
    }
  });
}

// Shutting the listener down wakes the blocked accept, whose failure ends the acceptor. Joining it
// before the close keeps the descriptor number from being reused under it, and ensures that no
// worker is added while the list is joined. The joins wait for running scripts, so a script
// blocked on a client needs that client to disconnect first.
ScriptedServer::~ScriptedServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) w.join();
}

RefusingPort::RefusingPort() {
  // Holding the bound socket open keeps others from taking the port, while the missing listen
  // makes the kernel refuse connections.
  fd_ = bindLoopback(SOCK_STREAM);
  port_ = boundPort(fd_);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

tcp::endpoint Loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

// The lock covers the log and the Hanging search and is released before the coroutine can suspend.
// Srv is read without it, so the table has to be filled before lookups start.
asio::awaitable<base::Result<std::vector<SrvRecord>>> FakeResolver::LookupSRV(std::string name) {
  bool hanging;
  {
    std::lock_guard lock(Mutex);
    SrvCalls.push_back(name);
    hanging = std::find(Hanging.begin(), Hanging.end(), name) != Hanging.end();
  }
  if (hanging) co_return base::Fail(co_await hang());
  auto it = Srv.find(name);
  if (it == Srv.end()) co_return base::Fail(fmt::format("lookup {}: no such host", name));
  co_return it->second;
}

asio::awaitable<base::Result<std::vector<tcp::endpoint>>> FakeResolver::LookupHost(
    std::string host, std::string service) {
  bool hanging;
  {
    std::lock_guard lock(Mutex);
    HostCalls.push_back(host + " " + service);
    hanging = std::find(Hanging.begin(), Hanging.end(), host) != Hanging.end();
  }
  if (hanging) co_return base::Fail(co_await hang());
  // A table entry wins over the literal fallback below, so a test can redirect even an IP address.
  // The digit check there keeps service names away from stoul.
  if (auto it = Hosts.find({host, service}); it != Hosts.end()) co_return it->second;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec && !service.empty() && service.find_first_not_of("0123456789") == std::string::npos)
    co_return std::vector<tcp::endpoint>{
        tcp::endpoint(address, static_cast<std::uint16_t>(std::stoul(service)))};
  co_return base::Fail(fmt::format("lookup {}: no such host", host));
}

FakeDnsServer::FakeDnsServer() {
  fd_ = bindLoopback(SOCK_DGRAM);
  port_ = boundPort(fd_);
  thread_ = std::thread([this] { serve(); });
}

// The loop in serve notices stop_ after its poll times out, within about 20 ms on an idle socket.
FakeDnsServer::~FakeDnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string FakeDnsServer::Address() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeDnsServer::AddSrv(const std::string& name, SrvRecord record) {
  std::lock_guard lock(mutex_);
  srv_[name].push_back(std::move(record));
}

void FakeDnsServer::AddA(const std::string& name, std::array<std::uint8_t, 4> address) {
  std::lock_guard lock(mutex_);
  a_[name].push_back(address);
}

void FakeDnsServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[1500];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    // Counted before the silent check, so a test can count the queries of a client that gets no
    // answer.
    ++questions_;
    if (silent_) continue;
    std::string reply = answer(std::string(buf, static_cast<std::size_t>(n)));
    if (!reply.empty())
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

// Reads the first question after the 12-byte header and returns an empty string for a truncated
// query, which serve doesn't send. The name is lowercased and has no trailing dot, so table names
// must be written that way to match.
std::string FakeDnsServer::answer(const std::string& q) {
  if (q.size() < 12) return {};
  std::size_t pos = 12;
  std::string name;
  while (pos < q.size() && q[pos] != 0) {
    std::size_t len = static_cast<std::uint8_t>(q[pos]);
    if (pos + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[pos + 1 + i]));
    pos += 1 + len;
  }
  // Five bytes must follow the labels: the terminating zero, two for the type and two for the
  // class.
  if (pos + 5 > q.size()) return {};
  int qtype = static_cast<std::uint8_t>(q[pos + 1]) << 8 | static_cast<std::uint8_t>(q[pos + 2]);
  std::size_t questionEnd = pos + 5;

  auto u16 = [](std::string& out, int v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  };
  std::vector<std::string> rdatas;
  bool known;
  {
    std::lock_guard lock(mutex_);
    // A name present in either table counts as known, so an SRV question for a name with only
    // addresses gets an empty success, not NXDOMAIN.
    known = srv_.count(name) || a_.count(name);
    if (qtype == 33 && srv_.count(name))
      for (const auto& r : srv_[name]) {
        std::string rd;
        u16(rd, r.Priority);
        u16(rd, r.Weight);
        u16(rd, r.Port);
        std::string target = r.Target;
        // Dropping the final dot avoids an empty label: "mc.example." becomes 2 mc 7 example 0.
        // The root "." shrinks to nothing and is encoded as the single zero byte.
        if (!target.empty() && target.back() == '.') target.pop_back();
        std::size_t start = 0;
        while (start < target.size()) {
          std::size_t dot = target.find('.', start);
          if (dot == std::string::npos) dot = target.size();
          rd += static_cast<char>(dot - start);
          rd += target.substr(start, dot - start);
          start = dot + 1;
        }
        rd += '\0';
        rdatas.push_back(rd);
      }
    if (qtype == 1 && a_.count(name))
      for (const auto& a : a_[name]) rdatas.emplace_back(a.begin(), a.end());
  }
  std::string out = q.substr(0, 2);
  out += static_cast<char>(0x80 | (q[2] & 0x01));    // answer, recursion desired as asked
  out += static_cast<char>(0x80 | (known ? 0 : 3));  // recursion available; NXDOMAIN if unknown
  u16(out, 1);
  u16(out, static_cast<int>(rdatas.size()));
  u16(out, 0);
  u16(out, 0);
  // The question is echoed up to questionEnd, which leaves out additional records of the query;
  // the counts above accordingly announce none.
  out += q.substr(12, questionEnd - 12);
  for (const auto& rd : rdatas) {
    // 0xC000 marks a compression pointer and 12 is the offset of the echoed question right after
    // the header. The two u16 calls with 0 and 60 form one 32-bit time to live.
    u16(out, 0xC00C);  // the name of the question
    u16(out, qtype);
    u16(out, 1);
    u16(out, 0);
    u16(out, 60);
    u16(out, static_cast<int>(rd.size()));
    out += rd;
  }
  return out;
}

}  // namespace mcping::testing
