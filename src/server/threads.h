#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/offload.h"

namespace server {

// The threads the service runs on, for `cores` processors: the I/O context with a thread each,
// HTTP connection contexts of one thread each, a CPU pool and a password pool of a thread each,
// a blocking pool of four each, and a pool for suspect logins of a thread for every four. With one
// for every processor (as Main makes them) the connection threads and CPU workers keep to
// processors of their own (base::PinEach, CpuPool); tests make smaller ones, which are left to the
// scheduler.
class Threads {
 public:
  explicit Threads(unsigned cores);
  // Stops every context and pool and joins their threads.
  ~Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  boost::asio::io_context& Io() { return io_; }
  const std::vector<boost::asio::io_context*>& ConnectionContexts() const { return connections_; }
  base::Pools Pools() { return base::Pools{cpu_, blocking_}; }
  // Password hashing (about 0.2 s a hash) runs on a pool of its own, so that a flood of logins
  // never queues the short CPU work of other requests (token checks, signing) behind it.
  boost::asio::thread_pool& Passwords() { return passwords_; }
  // Logins whose name or address failed recently are checked on a smaller pool of their own, a
  // thread for every four cores: an attacker's guesses queue there, never ahead of a player's
  // login on Passwords().
  boost::asio::thread_pool& SuspectPasswords() { return suspectPasswords_; }

 private:
  boost::asio::io_context io_;
  base::CpuPool cpu_;
  base::CpuPool passwords_;
  boost::asio::thread_pool suspectPasswords_;
  boost::asio::thread_pool blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<boost::asio::io_context>> connectionContexts_;
  std::vector<boost::asio::io_context*> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace server
