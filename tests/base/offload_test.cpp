#include "lib/base/offload.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(Offload, RunsOnPoolAndResumesOnCaller) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id ioThread, workThread, resumedThread, voidRanOn, voidResumedOn;
  int result = 0;
  bool threw = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        result = co_await base::Offload(pool, [&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumedThread = std::this_thread::get_id();
        auto nothingBack = [&] { voidRanOn = std::this_thread::get_id(); };
        co_await base::Offload(pool, nothingBack);
        voidResumedOn = std::this_thread::get_id();
        try {
          co_await base::Offload(pool, []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedThread, ioThread);
  EXPECT_NE(voidRanOn, ioThread);
  EXPECT_NE(voidRanOn, std::thread::id());
  EXPECT_EQ(voidResumedOn, ioThread);
  EXPECT_TRUE(threw);
}

TEST(Offload, KeepsOwningCapturesIntact) {
  asio::io_context io;
  asio::thread_pool pool(1);
  auto shared = std::make_shared<int>(7);
  int seen = 0;
  long owners = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto work = [shared] { return *shared; };
        seen = co_await base::Offload(pool, work);
        owners = shared.use_count();  // this test's copy and the one in `work`
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(owners, 2);
}

}  // namespace
