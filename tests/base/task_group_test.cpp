#include "lib/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// A task that ends when its gate opens (the timer is cancelled) or its context is cancelled.
struct Gate {
  explicit Gate(asio::io_context& io) : Timer(io, asio::steady_timer::time_point::max()) {}
  asio::steady_timer Timer;
  bool Started = false;
  bool SawCancel = false;
};

std::function<awaitable<void>(base::Context)> gated(Gate& g) {
  return [&g](base::Context ctx) -> awaitable<void> {
    g.Started = true;
    auto reg =
        ctx.OnCancel([&g] { asio::post(g.Timer.get_executor(), [&g] { g.Timer.cancel(); }); });
    co_await g.Timer.async_wait(asio::as_tuple(asio::use_awaitable));
    g.SawCancel = ctx.Cancelled();
  };
}

TEST(TaskGroup, WaitCompletesOnceEveryTaskHasEnded) {
  asio::io_context io(1);
  base::TaskGroup group(io.get_executor());
  Gate a(io), b(io);
  bool idleWaitDone = false, waitDone = false;
  std::size_t runningWhileWaiting = 0;

  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await group.Wait();  // nothing running yet
        idleWaitDone = true;
        group.Spawn(gated(a));
        group.Spawn(gated(b));
        EXPECT_EQ(group.Running(), 2u);
        co_await group.Wait();
        waitDone = true;
      },
      asio::detached);
  // Every step above that can run has run; both tasks wait at their gates.
  io.poll();
  EXPECT_TRUE(idleWaitDone);
  EXPECT_TRUE(a.Started && b.Started);
  EXPECT_FALSE(waitDone);

  a.Timer.cancel();
  io.poll();
  runningWhileWaiting = group.Running();
  EXPECT_EQ(runningWhileWaiting, 1u);
  EXPECT_FALSE(waitDone);

  b.Timer.cancel();
  io.run();
  EXPECT_TRUE(waitDone);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_FALSE(a.SawCancel);
  EXPECT_FALSE(b.SawCancel);
}

TEST(TaskGroup, CancelReachesRunningTasksAndRefusesNewOnes) {
  asio::io_context io(1);
  base::TaskGroup group(io.get_executor());
  Gate running(io);
  bool lateRan = false, waitDone = false;

  group.Spawn(gated(running));
  io.poll();
  ASSERT_TRUE(running.Started);

  group.Cancel();
  group.Spawn([&lateRan](base::Context) -> awaitable<void> {
    lateRan = true;
    co_return;
  });
  EXPECT_EQ(group.Running(), 1u);  // the late one was never counted
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await group.Wait();
        waitDone = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(running.SawCancel);
  EXPECT_TRUE(waitDone);
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(group.Running(), 0u);
}

// A waiter on another context than the tasks' stays in line on it and resumes there, not on
// the thread of the task that ended last.
TEST(TaskGroup, WaiterResumesOnItsOwnContext) {
  asio::io_context tasks(1), waiter(1);
  auto keep = asio::make_work_guard(tasks);
  std::thread taskThread([&tasks] { tasks.run(); });
  base::TaskGroup group(tasks.get_executor());
  asio::steady_timer gate(tasks, asio::steady_timer::time_point::max());
  std::atomic<bool> started{false};
  group.Spawn([&gate, &started](base::Context) -> awaitable<void> {
    started = true;
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  while (!started) std::this_thread::yield();

  std::atomic<bool> waitDone{false};
  std::thread::id resumedOn;
  asio::co_spawn(
      waiter,
      [&]() -> awaitable<void> {
        co_await group.Wait();
        resumedOn = std::this_thread::get_id();
        waitDone = true;
      },
      asio::detached);
  waiter.poll();  // the waiter is in line now
  EXPECT_FALSE(waiter.stopped());
  EXPECT_FALSE(waitDone);

  // The gate belongs to the task's thread.
  asio::post(tasks, [&gate] { gate.cancel(); });
  waiter.run();
  EXPECT_TRUE(waitDone);
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  keep.reset();
  taskThread.join();
  EXPECT_EQ(group.Running(), 0u);
}

// An exception a task lets out reaches the executor's run(), as for a detached task, and the
// task no longer counts.
TEST(TaskGroup, EscapedExceptionReachesTheRunner) {
  asio::io_context io(1);
  base::TaskGroup group(io.get_executor());
  group.Spawn([](base::Context) -> awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  });
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
