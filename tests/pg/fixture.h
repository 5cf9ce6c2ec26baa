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
#include "support/pool.h"
#include "support/run.h"

namespace pgtest {

namespace asio = boost::asio;
using asio::awaitable;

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

using testsupport::WithPool;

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
