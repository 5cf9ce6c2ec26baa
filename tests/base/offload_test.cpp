/*
 * Checks that base::Offload runs a job on a thread pool and resumes the awaiting coroutine on its
 * own io_context, and that base::CpuPool spreads its jobs and pins its threads. The coroutine
 * tests run the io_context on the test's own thread: io.run() returns once the pending offloads
 * have come back, and only then are the results read.
 */
#include "lib/base/offload.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// Both kinds of pool: a plain one, and a CpuPool seen as the thread_pool it also is.
class Offload : public testing::TestWithParam<bool> {
 protected:
  // Fills exactly one of the two optionals, which pool() relies on: with the parameter true it is
  // the CpuPool.
  Offload() {
    if (GetParam())
      cpu_.emplace(2);
    else
      plain_.emplace(2);
  }
  asio::thread_pool& pool() {
    if (cpu_) return *cpu_;
    return *plain_;
  }

 private:
  std::optional<asio::thread_pool> plain_;
  std::optional<base::CpuPool> cpu_;
};

TEST_P(Offload, RunsOnPoolAndResumesOnCaller) {
  asio::io_context io;
  // A default-constructed id equals that of no running thread, so the later comparisons with
  // std::thread::id() show that the jobs ran at all.
  std::thread::id ioThread, workThread, resumedThread, voidRanOn, voidResumedOn;
  int result = 0;
  bool threw = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        result = co_await base::Offload(pool(), [&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumedThread = std::this_thread::get_id();
        // A named callable without a result, unlike the temporary above that returns 42.
        auto nothingBack = [&] { voidRanOn = std::this_thread::get_id(); };
        co_await base::Offload(pool(), nothingBack);
        voidResumedOn = std::this_thread::get_id();
        try {
          // Thrown on a pool thread, the exception must come out of the co_await on the caller's
          // side.
          co_await base::Offload(pool(), []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  // No work guard: the pending offloads alone keep the context running.
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, ioThread);
  EXPECT_NE(workThread, std::thread::id());
  EXPECT_EQ(resumedThread, ioThread);
  EXPECT_NE(voidRanOn, ioThread);
  EXPECT_NE(voidRanOn, std::thread::id());
  EXPECT_EQ(voidResumedOn, ioThread);
  EXPECT_TRUE(threw);
}

TEST_P(Offload, KeepsOwningCapturesIntact) {
  asio::io_context io;
  auto shared = std::make_shared<int>(7);
  int seen = 0;
  long owners = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto work = [shared] { return *shared; };
        seen = co_await base::Offload(pool(), work);
        // By now a copy made for the pool must be gone: a count of 3 would mean that one was left
        // over, a count of 1 that `work` had been moved from.
        owners = shared.use_count();  // this test's copy and the one in `work`
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(owners, 2);
}

INSTANTIATE_TEST_SUITE_P(Pools, Offload, testing::Bool(),
                         [](const auto& info) { return info.param ? "CpuPool" : "ThreadPool"; });

// Jobs handed over while others run go to idle threads: these four finish only if all of them
// run at once.
TEST(CpuPool, SpreadsJobsOverIdleThreads) {
  base::CpuPool pool(4);
  asio::io_context io;
  // Each job blocks until four have arrived, so two jobs queued behind each other on one thread
  // would hang the test.
  std::latch together(4);
  std::mutex m;
  std::set<std::thread::id> threads;
  int done = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto meet = [&] {
            together.arrive_and_wait();
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
          };
          co_await base::Offload(pool, meet);
          // Runs on the io_context's single thread, so a plain int will do; the set is filled on
          // pool threads and needs the mutex.
          ++done;
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 4);
  EXPECT_EQ(threads.size(), 4u);
}

// With a thread for each processor the process may use, each thread keeps to one of its own
// (base::PinEach).
TEST(CpuPool, PinsEachThreadToADifferentAllowedProcessor) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int n = CPU_COUNT(&allowed);
  base::CpuPool pool(static_cast<std::size_t>(n));
  asio::io_context io;
  std::latch together(n);
  std::mutex m;
  std::vector<cpu_set_t> masks;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto record = [&] {
            together.arrive_and_wait();  // one job on each thread
            cpu_set_t mine;
            CPU_ZERO(&mine);
            sched_getaffinity(0, sizeof mine, &mine);
            std::lock_guard lock(m);
            masks.push_back(mine);
          };
          co_await base::Offload(pool, record);
        },
        asio::detached);
  }
  io.run();
  ASSERT_EQ(masks.size(), static_cast<std::size_t>(n));
  cpu_set_t seen;
  CPU_ZERO(&seen);
  for (auto& mask : masks) {
    EXPECT_EQ(CPU_COUNT(&mask), 1);
    cpu_set_t outside;
    // Here `outside` holds the processors this mask shares with those already seen, so it must be
    // empty.
    CPU_AND(&outside, &mask, &seen);
    EXPECT_EQ(CPU_COUNT(&outside), 0) << "two threads on one processor";
    CPU_OR(&seen, &seen, &mask);
  }
  cpu_set_t within;
  CPU_AND(&within, &seen, &allowed);
  // The masks are disjoint and hold one processor each, so the count reaches n only if every one
  // of them lies within `allowed`.
  EXPECT_EQ(CPU_COUNT(&within), n);
}

TEST(CpuPool, IsFoundFromItsThreadPoolSideWhichStillRunsWork) {
  base::CpuPool cpu(1);
  asio::thread_pool plain(1);
  // Static type thread_pool, so Of has to recover the CpuPool from the object behind the
  // reference.
  asio::thread_pool& side = cpu;
  EXPECT_EQ(base::CpuPool::Of(side), &cpu);
  EXPECT_EQ(base::CpuPool::Of(plain), nullptr);
  std::promise<int> posted;
  asio::post(side, [&] { posted.set_value(5); });
  // Blocks until a pool thread has run the job, which shows that asio::post works through the base
  // reference too.
  EXPECT_EQ(posted.get_future().get(), 5);
}

}  // namespace
