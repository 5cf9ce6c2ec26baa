#include "server/startup.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "lib/http/request_log.h"
#include "lib/http/server.h"
#include "lib/log/log.h"

namespace server {

namespace net = boost::asio;

namespace {

constexpr auto shutdownDeadline = std::chrono::seconds(5);

// Written by a thread of its own, so it is flushed before the process ends.
std::shared_ptr<http::LineWriter> requestLog;

// Ends the process at once: no exit handlers, no waiting for tasks still running.
[[noreturn]] void exitNow(int status) {
  if (requestLog) requestLog->Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

net::awaitable<void> listen(App& app) {
  if (auto r = co_await app.ListenAndServe(); !r) exitNow(1);
}

// Once shutdown has begun, further signals neither end the process nor cut the wait short.
net::awaitable<void> swallowSignals(std::shared_ptr<net::signal_set> signals) {
  for (;;) {
    auto [ec, sig] = co_await signals->async_wait(net::as_tuple(net::use_awaitable));
    (void)sig;
    if (ec) co_return;
  }
}

net::awaitable<int> run(Threads& threads, App& app) {
  if (auto r = co_await app.Start(); !r) co_return 1;

  // Signals are taken from here on, so that one sent as soon as the listener speaks is not lost;
  // the queue holds one.
  auto signals = std::make_shared<net::signal_set>(threads.Io(), SIGINT, SIGTERM);
  net::co_spawn(threads.Io(), listen(app), net::detached);

  co_await signals->async_wait(net::as_tuple(net::use_awaitable));
  net::co_spawn(threads.Io(), swallowSignals(signals), net::detached);
  co_await app.Shutdown(std::chrono::steady_clock::now() + shutdownDeadline);
  co_return 0;
}

// glibc hands the free top of a thread's heap back to the system as soon as it passes 128 KiB, and
// serves blocks from 128 KiB up with their own mappings. Both come back as madvise or munmap,
// which flushes the address space from the TLB of every core running the process: with a thread
// per core that is an interrupt to each of them, and on a virtual machine it waits for cores the
// host has descheduled. Request-sized memory cycling through a thread's heap did that hundreds of
// times a second, a quarter of the process's time under load. So blocks below 4 MiB now come from
// the heaps, and a heap keeps up to 16 MiB of free top for the next requests.
void tuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace

void Main(const AppOptions& options) {
  tuneAllocator();
  http::RaiseDescriptorLimit();  // room for connections; the server caps them below it
  // The structured log is the process-wide default from the start (lib/log).
  logging::Info("Starting backend server initialization...");
  Config config = Config::FromEnvironment();

  // Main never returns, so what it holds lives as long as the process, which ends without
  // joining its threads or waiting for tasks still running past the shutdown deadline.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  Threads threads(cores);
  requestLog = http::LineWriter::Buffered(1);
  // The service's own records take the same writer: one ordered stream on standard output.
  static const logging::Sink logSink{
      [](const void* w, std::string_view lines) {
        static_cast<const http::LineWriter*>(w)->WriteLine(lines);
      },
      [](const void* w) { static_cast<const http::LineWriter*>(w)->Flush(); }, requestLog.get()};
  logging::SetSink(&logSink);

  AppOptions appOptions = options;
  appOptions.RequestLog = requestLog;
  App app(threads, std::move(config), std::move(appOptions));
  auto status = net::co_spawn(threads.Io(), run(threads, app), net::use_future);
  // Requests still running after the deadline end with the process, unanswered.
  exitNow(status.get());
}

}  // namespace server
