#include "server/threads.h"

#include "lib/base/affinity.h"
#include "lib/http/recoverer.h"
#include "lib/http/request_log.h"

namespace server {

namespace net = boost::asio;

namespace {

void runIo(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // A failure no task caught: report it and keep the thread serving.
      http::LineWriter(2, false).WriteLine(http::PanicReport(std::current_exception()));
    }
  }
}

}  // namespace

Threads::Threads(unsigned cores)
    : io_(static_cast<int>(cores)),
      // CPU pools of a queue per thread (see base::CpuPool).
      cpu_(cores),
      passwords_(cores),
      suspectPasswords_((cores + 3) / 4),
      blocking_(4 * cores) {
  work_.emplace(net::make_work_guard(io_));
  for (unsigned i = 0; i < cores; ++i) threads_.emplace_back([this] { runIo(io_); });
  // HTTP connections run on contexts of one thread each, one per core. All connections on the
  // shared context would keep its threads waiting on its scheduler's lock at high request rates
  // (about half the throughput of this arrangement for GET /health).
  for (unsigned i = 0; i < cores; ++i) {
    connectionContexts_.push_back(std::make_unique<net::io_context>(1));
    net::io_context* c = connectionContexts_.back().get();
    connections_.push_back(c);
    threads_.emplace_back([c] {
      auto keep = net::make_work_guard(*c);
      runIo(*c);
    });
  }
  // Each connection thread on two processors of its own choosing (see base::PinEach).
  std::vector<std::thread*> connectionThreads;
  for (unsigned i = 0; i < cores; ++i) connectionThreads.push_back(&threads_[cores + i]);
  base::PinEach(connectionThreads, 2);
}

Threads::~Threads() {
  work_.reset();
  io_.stop();
  for (auto* c : connections_) c->stop();
  for (auto& t : threads_) t.join();
}

}  // namespace server
