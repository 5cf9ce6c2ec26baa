#pragma once

// Waiting inside test coroutines on what a test can observe: a condition that comes to hold, or
// tasks that end.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace testsupport {

inline boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Runs the tasks concurrently and waits until all of them have finished.
inline boost::asio::awaitable<void> All(
    std::vector<std::function<boost::asio::awaitable<void>()>> tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done(ex,
                                                                                      tasks.size());
  for (auto& t : tasks) {
    boost::asio::co_spawn(ex, t(), [&done](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a task threw";
      done.try_send(boost::system::error_code{});
    });
  }
  for (std::size_t i = 0; i < tasks.size(); ++i)
    co_await done.async_receive(boost::asio::use_awaitable);
}

// cond() once: a bool, or a coroutine's.
template <class Cond>
boost::asio::awaitable<bool> Holds(Cond& cond) {
  if constexpr (std::is_same_v<std::invoke_result_t<Cond&>, boost::asio::awaitable<bool>>)
    co_return co_await cond();
  else
    co_return cond();
}

// Waits (without a deadline of its own; the test's timeout bounds it) until cond() holds. cond
// returns a bool, or is a coroutine that does.
template <class Cond>
boost::asio::awaitable<void> Eventually(Cond cond) {
  // Not "while (!co_await cond())": g++ 12 miscompiles a co_await in a loop condition.
  for (;;) {
    bool done = co_await Holds(cond);
    if (done) break;
    co_await Sleep(std::chrono::milliseconds(2));
  }
}

// Polls cond() (as Eventually does) until it holds: true then, false when it has not after about
// 30 s, for a check that reports it while the test goes on. (Callers name their lambdas: g++ 12
// destroys temporaries of a co_await expression twice.)
template <class Cond>
boost::asio::awaitable<bool> EventuallyHolds(const Cond& cond) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool done = co_await Holds(cond);
    if (done) co_return true;
    if (std::chrono::steady_clock::now() > giveUp) co_return false;
    co_await Sleep(std::chrono::milliseconds(2));
  }
}

// Set by a task of its own when it ends (copies share the flag, so the task keeps one), and
// waited for by the test.
class DoneFlag {
 public:
  void Set() const { done_->store(true); }
  // True once it is set; false when it has not been after about 30 s (EventuallyHolds).
  boost::asio::awaitable<bool> Wait() const {
    auto done = done_;
    auto isSet = [done] { return done->load(); };
    co_return co_await EventuallyHolds(isSet);
  }

 private:
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace testsupport
