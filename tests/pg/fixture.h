#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/pg/pool.h"
#include "support/database.h"
#include "support/run.h"

namespace pgtest {

namespace asio = boost::asio;
using asio::awaitable;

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

// The suite's own database, made once per test program.
inline const std::string& DbUrl() {
  static const std::string url = testsupport::FreshDatabase("pg_test");
  return url;
}

inline std::string DbUrlWith(std::string_view key, std::string_view value) {
  return testsupport::WithSetting(DbUrl(), key, value);
}

// A statement run synchronously outside the client under test, to set up and inspect tables.
inline void Sql(const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(DbUrl().c_str()), &PQfinish);
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
  auto s = PQresultStatus(r.get());
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
    throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
}

inline void ClearTables() {
  Sql("TRUNCATE users, profiles, access_tokens, game_servers, modpacks, modpack_files "
      "RESTART IDENTITY CASCADE");
}

// Runs body(pool) on a pool for connString, then closes the pool.
template <class Body>
void WithPool(const std::string& connString, Body body, int threads = 4) {
  testsupport::Run(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        auto pool = pg::Pool::Create(ex, connString);
        CO_REQUIRE_OK(pool);
        co_await body(**pool);
        co_await (*pool)->Close();
      },
      threads);
}

inline awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs the tasks concurrently and waits until all of them have finished.
inline awaitable<void> All(std::vector<std::function<awaitable<void>()>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done(ex, tasks.size());
  for (auto& t : tasks) {
    asio::co_spawn(ex, t(), [&done](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a task threw";
      done.try_send(boost::system::error_code{});
    });
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) co_await done.async_receive(asio::use_awaitable);
}

// Waits (without a deadline of its own; the test's timeout bounds it) until cond() holds.
template <class Cond>
awaitable<void> Eventually(Cond cond) {
  // Not "while (!co_await cond())": g++ 12 miscompiles a co_await in a loop condition.
  for (;;) {
    bool done = co_await cond();
    if (done) break;
    co_await Sleep(std::chrono::milliseconds(2));
  }
}

}  // namespace pgtest
