#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace http {

// What Serve returns once Shutdown stopped it.
inline const base::Error ErrServerClosed{"http: Server closed"};
// What Shutdown returns when requests were still running at its deadline.
inline const base::Error ErrShutdownDeadline{"context deadline exceeded"};

// Limits that keep one client, or many that stall, from taking more than their share of the
// process: memory, descriptors and time. Each default is far beyond what a real player, launcher,
// pack upload or administrator needs; tests set small values instead of waiting. README.md
// (Operations) lists them.
struct ServerLimits {
  // A request header may take this much (431 beyond). Memory grows with what arrived, not with
  // this limit.
  std::size_t MaxHeaderBytes = 1 << 20;
  // The longest chunk-size line (with its extensions) or trailer section of a chunked body; past
  // it the body fails and the connection closes.
  std::size_t MaxChunkFramingBytes = 64 << 10;
  // From a connection's start, or from the first byte of a later request, to its complete header.
  std::chrono::milliseconds HeaderTimeout{60'000};
  // How long a kept-alive connection waits for the next request's first byte. Longer than the
  // 60 s for which nginx keeps idle upstream connections, so that nginx is the one to close them
  // and never sends a request into a connection closing at this end.
  std::chrono::milliseconds IdleTimeout{120'000};
  // A body must arrive at an average of at least MinBodyRate bytes a second over each
  // BodyRateWindow spent waiting for it; time the handler spends between its reads does not
  // count. A slow upload still completes; one that stalls or trickles is cut.
  std::size_t MinBodyRate = 1024;
  std::chrono::milliseconds BodyRateWindow{60'000};
  // Open connections at most; 0 takes DefaultMaxConnections of the descriptor limit at Listen.
  // At the cap, the connections waiting longest for a request header (idle or stalled) are closed
  // to make room; when no connection waits for one, the new connection is closed instead.
  std::size_t MaxConnections = 0;
};

// The connection cap for a soft descriptor limit: three quarters of it (the rest stays for the
// database, files, DNS and pings), at most MaxConnectionsCeiling.
inline constexpr std::size_t MaxConnectionsCeiling = 16'384;
std::size_t DefaultMaxConnections(std::uint64_t descriptorLimit);

// Raises the process's soft limit of open descriptors (RLIMIT_NOFILE) to its hard limit and returns
// the soft limit in force afterwards.
std::uint64_t RaiseDescriptorLimit();

// Judges a body's arrival window by window: the time spent waiting for its bytes adds up, and each
// time it fills a BodyRateWindow, the bytes that came meanwhile must average MinBodyRate.
class BodyRateMeter {
 public:
  explicit BodyRateMeter(const ServerLimits& limits)
      : window_(limits.BodyRateWindow), rate_(limits.MinBodyRate) {}
  // Counts a wait of `waited` that brought `bytes`; false when it closed a window below the floor.
  bool Add(std::chrono::nanoseconds waited, std::size_t bytes);
  // The waiting left until the current window is judged.
  std::chrono::nanoseconds Left() const { return window_ - waited_; }
  void Reset() { waited_ = {}, bytes_ = 0; }
  bool Enabled() const { return rate_ > 0 && window_.count() > 0; }

 private:
  std::chrono::nanoseconds window_;
  std::size_t rate_;
  std::chrono::nanoseconds waited_{};
  std::uint64_t bytes_ = 0;
};

// The HTTP/1.1 server: one task per connection on a strand of its own, keep-alive, pipelining,
// HTTP/1.0, "Expect: 100-continue" answered when the handler starts reading the body, and the
// limits above.
class Server {
 public:
  // `address` is "host:port"; an empty host listens on all local addresses (":8080"), port 0
  // picks a free one ("127.0.0.1:0" for tests). Connections run on a strand of `io` each, or, when
  // `connectionContexts` are given (each run by one thread), on those in turn.
  Server(boost::asio::io_context& io, std::string address, Handler handler,
         std::vector<boost::asio::io_context*> connectionContexts = {}, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails as "listen tcp :8080: bind: address already in use".
  base::Result<void> Listen();
  // The bound port, after Listen.
  unsigned short Port() const;
  // Accepts connections until Shutdown (then ErrServerClosed) or a failure of the listener.
  boost::asio::awaitable<base::Result<void>> Serve();
  // Listen, then Serve.
  boost::asio::awaitable<base::Result<void>> ListenAndServe();

  // Stops accepting, closes idle connections, lets running requests finish (their connections
  // then close) and waits for them until `deadline`: ErrShutdownDeadline if it passed first. The
  // requests still running then are cut off: their connections close unanswered, and their
  // contexts are cancelled, so that they let go of what they hold (database connections,
  // downloads) while the process ends.
  boost::asio::awaitable<base::Result<void>> Shutdown(
      std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
