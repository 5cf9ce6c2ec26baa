#pragma once

// Loopback peers for the ping tests: a scripted game server, a small DNS server, a resolver
// answering from tables, and a helper that runs one coroutine to completion.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/mcping/resolver.h"

namespace mcping::testing {

// Blocking socket helpers for scripts.
struct Conn {
  int Fd;
  bool ReadExact(std::size_t n, std::string& out);
  std::optional<std::int32_t> ReadVarInt();
  // One whole packet (id and body); nullopt when the client closed or sent garbage.
  std::optional<std::pair<std::int32_t, std::string>> ReadPacket();
  void Write(std::string_view bytes);
  void WaitForClose();  // reads until the client goes away
};

// What a script saw of the standard client packets.
struct Seen {
  std::int32_t Protocol = -1;
  std::string Host;
  int Port = -1;
  int NextState = -1;
  int StatusRequestId = -1;
  std::size_t StatusRequestBodySize = 99;
  std::int64_t Ping = 0;
  int PingId = -1;
};

// Listens on 127.0.0.1 and runs the script for each accepted connection on a thread of its own.
class ScriptedServer {
 public:
  using Script = std::function<void(Conn&)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  Script script_;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Reads the handshake and status request into `seen` (under `mutex`); false when they did not
// arrive as a well-behaved client sends them.
bool ReadHandshakeAndRequest(Conn& c, Seen& seen, std::mutex& mutex);
// Reads the ping and records it.
bool ReadPing(Conn& c, Seen& seen, std::mutex& mutex);

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Answers lookups from tables; a host or SRV name listed in Hanging never answers (until the
// lookup is cancelled). Calls are logged in order.
class FakeResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<SrvRecord>> Srv;
  // (host, service) -> endpoints. A host that is an IP literal with a numeric service resolves
  // by itself.
  std::map<std::pair<std::string, std::string>, std::vector<boost::asio::ip::tcp::endpoint>> Hosts;
  std::vector<std::string> Hanging;

  std::mutex Mutex;
  std::vector<std::string> SrvCalls;
  std::vector<std::string> HostCalls;  // "host service"

  boost::asio::awaitable<base::Result<std::vector<SrvRecord>>> LookupSRV(std::string name) override;
  boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> LookupHost(
      std::string host, std::string service) override;
};

boost::asio::ip::tcp::endpoint Loopback(std::uint16_t port);

// Runs `make()` on `ctx` with `threads` threads until it completes and returns its result. The
// context is stopped then, since a resolver may keep sockets watched.
template <class T>
T RunAwaitable(boost::asio::io_context& ctx, std::function<boost::asio::awaitable<T>()> make,
               int threads = 1) {
  std::optional<T> out;
  ctx.restart();
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await make());
        ctx.stop();
      },
      boost::asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  return std::move(*out);
}

template <class T>
T RunAwaitable(std::function<boost::asio::awaitable<T>()> make, int threads = 1) {
  boost::asio::io_context ctx;
  return RunAwaitable<T>(ctx, std::move(make), threads);
}

// A DNS server on 127.0.0.1 (UDP) answering SRV and A questions from its tables; unknown names
// get NXDOMAIN. When Silent is set it reads questions and never answers.
class FakeDnsServer {
 public:
  FakeDnsServer();
  ~FakeDnsServer();
  std::uint16_t Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:port" for the resolver options

  void AddSrv(const std::string& name, SrvRecord record);
  void AddA(const std::string& name, std::array<std::uint8_t, 4> address);
  void SetSilent(bool silent) { silent_ = silent; }
  int Questions() const { return questions_; }

 private:
  void serve();
  std::string answer(const std::string& query);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, silent_{false};
  std::atomic<int> questions_{0};
  std::mutex mutex_;
  std::map<std::string, std::vector<SrvRecord>> srv_;
  std::map<std::string, std::vector<std::array<std::uint8_t, 4>>> a_;
  std::thread thread_;
};

}  // namespace mcping::testing
