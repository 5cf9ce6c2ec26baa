// A farm of fake game servers on loopback for the poll-cycle benchmark.
//
//   poll_farm COUNT PORTS_FILE
//
// Listens on COUNT ports of 127.0.0.1. Servers with an even index answer the server-list ping
// (status document, then the pong); the others accept connections, read what comes and never
// answer. PORTS_FILE gets one line "PORT answering|silent" per server once all listen. On SIGUSR1,
// and when it ends on SIGTERM or SIGINT, the farm prints one line:
//   accepted=N answered=N most_open_per_server=N
// where the last figure is the largest number of connections any one server had open at once.

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/mcping/framing.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Stats {
  long Accepted = 0;
  long Answered = 0;
  int MostOpen = 0;
};

// One thread runs everything, so plain counters do.
Stats stats;

struct Server {
  int Index = 0;
  bool Answering = false;
  int Open = 0;
  std::string Status;  // the framed status response
};

// Reads one packet; nullopt when the peer closed or sent something malformed.
asio::awaitable<std::optional<mcping::Packet>> readPacket(tcp::socket& s, std::string& pending) {
  mcping::FrameDecoder decoder;
  std::array<char, 4096> buf;
  for (;;) {
    if (!pending.empty()) {
      auto used = decoder.Feed(
          std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
      if (!used) co_return std::nullopt;
      pending.erase(0, *used);
      if (decoder.Done()) co_return std::move(decoder.Result());
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return std::nullopt;
    pending.append(buf.data(), n);
  }
}

asio::awaitable<void> drain(tcp::socket& s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return;
  }
}

// The handshake and status request, the status response, the ping and its pong.
asio::awaitable<void> answer(const Server& server, tcp::socket& s) {
  std::string pending;
  auto handshake = co_await readPacket(s, pending);
  if (!handshake) co_return;
  auto request = co_await readPacket(s, pending);
  if (!request) co_return;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(server.Status), tuple);
  if (ec) co_return;
  auto ping = co_await readPacket(s, pending);
  if (!ping) co_return;
  std::string pong = mcping::Frame(1, std::string(ping->Body.begin(), ping->Body.end()));
  auto [ec2, n2] = co_await asio::async_write(s, asio::buffer(pong), tuple);
  if (!ec2) ++stats.Answered;
}

asio::awaitable<void> serve(std::shared_ptr<Server> server, tcp::socket s) {
  ++stats.Accepted;
  if (++server->Open > stats.MostOpen) stats.MostOpen = server->Open;
  if (server->Answering) co_await answer(*server, s);
  co_await drain(s);
  --server->Open;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server> server, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // say, out of descriptors for a moment
    }
    auto task = serve(server, std::move(socket));
    asio::co_spawn(acceptor.get_executor(), std::move(task), asio::detached);
  }
}

void printStats() {
  std::printf("accepted=%ld answered=%ld most_open_per_server=%d\n", stats.Accepted, stats.Answered,
              stats.MostOpen);
  std::fflush(stdout);
}

std::string statusFor(int index) {
  std::string json =
      R"({"version":{"name":"1.20.2","protocol":764},"players":{"max":100,"online":)" +
      std::to_string(index % 100) + R"(,"sample":[]},"description":{"text":"Farm server )" +
      std::to_string(index) + R"( ","color":"gold","extra":[{"text":"\u00a7aonline"}]}})";
  std::string body;
  mcping::AppendString(body, json);
  return mcping::Frame(0, body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT PORTS_FILE\n", argv[0]);
    return 2;
  }
  int count = std::stoi(argv[1]);
  asio::io_context io(1);
  std::ofstream ports(argv[2]);
  for (int i = 0; i < count; ++i) {
    auto server = std::make_shared<Server>();
    server->Index = i;
    server->Answering = i % 2 == 0;
    if (server->Answering) server->Status = statusFor(i);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.listen(4096);
    ports << acceptor.local_endpoint().port() << (server->Answering ? " answering\n" : " silent\n");
    asio::co_spawn(io, acceptLoop(server, std::move(acceptor)), asio::detached);
  }
  ports.close();

  asio::signal_set report(io, SIGUSR1);
  std::function<void()> wait = [&] {
    report.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      printStats();
      wait();
    });
  };
  wait();
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](boost::system::error_code, int) {
    printStats();
    io.stop();
  });
  io.run();
  return 0;
}
