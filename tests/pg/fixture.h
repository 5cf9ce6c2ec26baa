/*
 * Common ground for the pool tests: one database per test program, connection strings derived from
 * it, and a blocking way to run SQL. Sql talks to libpq directly, so preparing tables does not
 * depend on the pool being tested.
 */
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "lib/pg/pool.h"
#include "support/database.h"
#include "support/pool.h"
#include "support/run.h"
#include "support/wait.h"

namespace pgtest {

namespace asio = boost::asio;
using asio::awaitable;

// The suite's own database, made once per test program.
inline const std::string& DbUrl() {
  // Made on the first call and shared by every file that includes this header, since the function
  // is inline.
  static const std::string url = testsupport::FreshDatabase("pg_test");
  return url;
}

// Tests append further settings with "&", so they count on getting a URL that already has a query.
inline std::string DbUrlWith(std::string_view key, std::string_view value) {
  return testsupport::WithSetting(DbUrl(), key, value);
}

// A statement run synchronously outside the client under test, to set up and inspect tables.
inline void Sql(const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(DbUrl().c_str()), &PQfinish);
  PQsetNoticeProcessor(
      c.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
  // A failed connection ends up here too: PQexec then returns null, and PQresultStatus reports
  // null as a fatal error.
  auto s = PQresultStatus(r.get());
  if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
    throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
}

inline void ClearTables() {
  Sql("TRUNCATE users, profiles, access_tokens, game_servers, modpacks, modpack_files "
      "RESTART IDENTITY CASCADE");
}

using testsupport::WithPool;

using testsupport::All;
using testsupport::Eventually;

}  // namespace pgtest
