#include "lib/base/offload.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;

TEST(Offload, RunsOnPoolAndResumesOnCaller) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id ioThread, workThread, resumedThread;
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
  EXPECT_TRUE(threw);
}

}  // namespace
