#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace base {

// Runs fn() on `pool` and resumes the calling coroutine on its own executor with the result.
// CPU work (hashing, signing, inflating) goes to the CPU pool; calls that mostly wait (file
// writes, libcurl transfers, blocking DNS) to the blocking pool. An exception thrown by fn is
// rethrown in the caller.
//
// g++ 12 destroys a lambda twice when it is a temporary inside a co_await expression, which
// corrupts captures that own something (a std::string, a shared_ptr). Name such a lambda first:
//   auto work = [password] { return hash(password); };
//   auto h = co_await base::Offload(pools.Cpu, work);
template <class Fn>
auto Offload(boost::asio::thread_pool& pool, Fn fn)
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  // Named for the same reason.
  auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(pool.get_executor(), std::move(task),
                                           boost::asio::use_awaitable);
}

// The two pools of the process (one CPU thread per core; a larger pool for blocking waits).
struct Pools {
  boost::asio::thread_pool& Cpu;
  boost::asio::thread_pool& Blocking;
};

}  // namespace base
