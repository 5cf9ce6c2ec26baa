/*
 * Checks that base::TaskGroup counts its tasks, hands a cancellation on through its context, and
 * lets Wait end at the last task's end (true) or at the deadline (false). Io keeps threads running
 * an io_context, so a test can spawn tasks there and block its own thread on a future.
 */
#include "lib/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An io_context served by a few threads for the length of a test.
class Io {
 public:
  // The work guard keeps run() from returning while there is nothing to do yet. io_ is declared
  // first because the guard and the threads both use it.
  Io() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Io() {
    // The guard has to go before the joins, or run() would not return. A task still pending also
    // keeps run() going, so a test must end its tasks before its Io is destroyed.
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& Ctx() { return io_; }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Waits on a timer of its own until the group is cancelled, then counts itself done.
asio::awaitable<void> untilCancelled(const base::Context& ctx, std::atomic<int>& done) {
  auto strand = co_await asio::this_coro::executor;
  // This expiry is never reached, so only cancel() ends the wait. The timer is shared because the
  // posted handler may run after the coroutine has ended.
  auto timer = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
  // Cancel may be called on another thread, and a timer is not made for concurrent use, so the
  // cancel is posted to the coroutine's strand. This also serves a context that is already
  // cancelled: the posted handler can run only once the coroutine has suspended in async_wait, and
  // so finds a wait to end.
  auto stop = ctx.OnCancel([timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });
  // as_tuple returns the abort as a value instead of throwing it, so the count below is reached.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ++done;
}

TEST(TaskGroup, EmptyGroupIsDoneAtOnce) {
  Io io;
  base::TaskGroup g;
  EXPECT_TRUE(io.Run(g.Wait(Clock::time_point::max())));
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, CancelReachesEveryTaskAndWaitSeesThemEnd) {
  Io io;
  base::TaskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) g.Spawn(asio::make_strand(io.Ctx()), untilCancelled(g.Ctx(), done));
  EXPECT_EQ(g.Running(), 5u);
  // Two waiters at once, both told.
  auto first = asio::co_spawn(io.Ctx(), g.Wait(Clock::time_point::max()), asio::use_future);
  auto second = asio::co_spawn(io.Ctx(), g.Wait(Clock::time_point::max()), asio::use_future);
  g.Cancel();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(done, 5);
  EXPECT_EQ(g.Running(), 0u);
  // Spawned after the end, a task finds the group cancelled.
  g.Spawn(asio::make_strand(io.Ctx()), untilCancelled(g.Ctx(), done));
  EXPECT_TRUE(io.Run(g.Wait(Clock::time_point::max())));
  EXPECT_EQ(done, 6);
}

// A task that does not heed the cancellation keeps Wait only until the deadline.
TEST(TaskGroup, WaitEndsAtTheDeadlineWithTasksLeft) {
  Io io;
  base::TaskGroup g;
  auto stuck = std::make_shared<asio::steady_timer>(io.Ctx(), Clock::time_point::max());
  auto deaf = [](std::shared_ptr<asio::steady_timer> t) -> asio::awaitable<void> {
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  };
  g.Spawn(stuck->get_executor(), deaf(stuck));
  g.Cancel();
  auto deadline = Clock::now() + 50ms;
  EXPECT_FALSE(io.Run(g.Wait(deadline)));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(g.Running(), 1u);
  // Lets the task end, so that the next Wait gives true and the threads of `io` can be joined.
  asio::post(stuck->get_executor(), [stuck] { stuck->cancel(); });
  EXPECT_TRUE(io.Run(g.Wait(Clock::time_point::max())));
}

TEST(TaskGroup, ATaskThatThrowsHasEnded) {
  Io io;
  base::TaskGroup g;
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("failed");
    // Never reached, but it makes the lambda a coroutine: the exception is thrown inside the task
    // and not at the call.
    co_return;
  };
  g.Spawn(io.Ctx().get_executor(), failing());
  EXPECT_TRUE(io.Run(g.Wait(Clock::time_point::max())));
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
