#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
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

// The HTTP/1.1 server: one task per connection on a strand of its own, keep-alive, pipelining,
// HTTP/1.0, "Expect: 100-continue" answered when the handler starts reading the body, request
// headers up to 1 MiB (431 beyond), no time limits.
class Server {
 public:
  // `address` is "host:port"; an empty host listens on all local addresses (":8080"), port 0
  // picks a free one ("127.0.0.1:0" for tests). Connections run on a strand of `io` each, or, when
  // `connectionContexts` are given (each run by one thread), on those in turn.
  Server(boost::asio::io_context& io, std::string address, Handler handler,
         std::vector<boost::asio::io_context*> connectionContexts = {});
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
