#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/base/offload.h"

namespace testsupport {

// Runs the coroutine that fn(executor) makes to completion on a fresh io_context served by
// `threads` threads, and returns its result (an exception it throws is rethrown here). The
// io_context stops as soon as the coroutine is done, so a test should close what it opened
// (pools, servers) inside the coroutine.
//
//   int n = testsupport::Run([&](auto ex) -> boost::asio::awaitable<int> { co_return 42; });
template <class Fn>
auto Run(Fn&& fn, int threads = 4) {
  using Awaitable = std::invoke_result_t<Fn&, boost::asio::any_io_executor>;
  using T = typename Awaitable::value_type;
  boost::asio::io_context io(threads);
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  auto done = [&](std::exception_ptr e, auto&&... value) {
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) result.emplace(std::move(value)...);
    }
    io.stop();
  };
  boost::asio::co_spawn(io, fn(io.get_executor()), done);
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : helpers) t.join();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Run for a coroutine that hands work to thread pools: fn(executor, pools) gets a CPU pool and a
// blocking pool of their own, which are joined before the I/O context goes (a pool thread still
// refers to the context for a moment after handing its last result back).
template <class Fn>
void RunWithPools(Fn&& fn, std::size_t cpuThreads = 2, std::size_t blockingThreads = 4) {
  Run([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    auto cpu = std::make_unique<boost::asio::thread_pool>(cpuThreads);
    auto blocking = std::make_unique<boost::asio::thread_pool>(blockingThreads);
    base::Pools pools{*cpu, *blocking};
    co_await fn(ex, pools);
    cpu->join();
    blocking->join();
  });
}

}  // namespace testsupport
