#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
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
  namespace asio = boost::asio;
  using R = std::invoke_result_t<Fn&>;
  // One hop there and one back, the least a trip to another thread costs: fn, its result and
  // its failure stay in this frame, which waits for them.
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr failure;
  // Named: g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await.
  auto start = [&pool, &fn, &result, &failure](auto handler) {
    // The caller's context is kept from running out of work while fn runs.
    auto back = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(pool, [&fn, &result, &failure, back = std::move(back),
                      handler = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result = true;
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(back, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The two pools of the process (one CPU thread per core; a larger pool for blocking waits).
struct Pools {
  boost::asio::thread_pool& Cpu;
  boost::asio::thread_pool& Blocking;
};

}  // namespace base
