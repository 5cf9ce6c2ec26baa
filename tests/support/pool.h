#pragma once

// Running test coroutines against a real pool.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "lib/pg/pool.h"
#include "support/run.h"

// Leave the test coroutine (co_return) when a check fails; ASSERT_* cannot be used there.
#define CO_REQUIRE(cond)                   \
  do {                                     \
    if (!(cond)) {                         \
      ADD_FAILURE() << "required: " #cond; \
      co_return;                           \
    }                                      \
  } while (0)

#define CO_REQUIRE_OK(result)                                            \
  do {                                                                   \
    const auto& result_ = (result);                                      \
    if (!result_) {                                                      \
      ADD_FAILURE() << #result << " failed: " << result_.error().Text(); \
      co_return;                                                         \
    }                                                                    \
  } while (0)

namespace testsupport {

// Runs body(pool) on a fresh pool for `connString` inside a coroutine, then closes the pool.
template <class Body>
void WithPool(const std::string& connString, Body body, int threads = 4) {
  Run(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
        auto pool = pg::Pool::Create(ex, connString);
        CO_REQUIRE_OK(pool);
        co_await body(**pool);
        co_await (*pool)->Close();
      },
      threads);
}

}  // namespace testsupport
