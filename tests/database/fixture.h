#pragma once

// Helpers for tests of account components against the real test database: synchronous SQL for
// setting up and inspecting rows, a pool and repository inside a coroutine, and a capture of the
// structured log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/user_repository.h"
#include "lib/log/log.h"
#include "lib/pg/pool.h"
#include "support/database.h"
#include "support/pool.h"
#include "support/run.h"
#include "support/wait.h"

namespace accountstest {

namespace asio = boost::asio;
using asio::awaitable;

// One database per test program, made on first use.
class Db {
 public:
  explicit Db(std::string name) : name_(std::move(name)) {}

  const std::string& Url() {
    if (url_.empty()) url_ = testsupport::FreshDatabase(name_);
    return url_;
  }

  // Runs `sql` (several statements are fine when there are no parameters) and returns the rows
  // as text, NULL as nullopt.
  std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql,
                                                             std::vector<std::string> params = {}) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(Url().c_str()), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        params.empty() ? PQexec(c.get(), sql.c_str())
                       : PQexecParams(c.get(), sql.c_str(), static_cast<int>(values.size()),
                                      nullptr, values.data(), nullptr, nullptr, 0),
        &PQclear);
    auto s = PQresultStatus(r.get());
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
      throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      auto& row = rows.emplace_back();
      for (int j = 0; j < PQnfields(r.get()); ++j)
        row.push_back(PQgetisnull(r.get(), i, j)
                          ? std::nullopt
                          : std::optional<std::string>(PQgetvalue(r.get(), i, j)));
    }
    return rows;
  }
  void Exec(const std::string& sql, std::vector<std::string> params = {}) {
    (void)Query(sql, std::move(params));
  }
  // The first column of the first row; throws when there is none.
  std::string Value(const std::string& sql, std::vector<std::string> params = {}) {
    auto rows = Query(sql, std::move(params));
    if (rows.empty() || rows[0].empty() || !rows[0][0])
      throw std::runtime_error("no value: " + sql);
    return *rows[0][0];
  }
  std::int64_t Count(const std::string& table) {
    return std::stoll(Value("SELECT count(*) FROM " + table));
  }

  void Clear() {
    Exec(
        "TRUNCATE users, profiles, access_tokens, game_servers, modpacks, modpack_files, "
        "import_progress "
        "RESTART IDENTITY CASCADE");
  }

  // A user row (with a profile row unless told otherwise); returns its id.
  std::int64_t InsertUser(const std::string& username, const std::string& email,
                          const std::string& passwordHash, const std::string& role = "user",
                          bool withProfile = true, std::string uuid = {}) {
    if (uuid.empty()) uuid = Value("SELECT gen_random_uuid()::text");
    std::int64_t id =
        std::stoll(Value("INSERT INTO users (uuid, username, email, password_hash, role) "
                         "VALUES ($1, $2, $3, $4, $5) RETURNING id",
                         {uuid, username, email, passwordHash, role}));
    if (withProfile) Exec("INSERT INTO profiles (user_id) VALUES ($1)", {std::to_string(id)});
    return id;
  }

 private:
  std::string name_;
  std::string url_;
};

using testsupport::WithPool;

using testsupport::All;
using testsupport::Eventually;

// The texts of the statements prepared on the pool's connections so far, as the server holds
// them; with one connection (pool_max_conns=1), every statement the pool ever sent. The query
// that lists them is left out.
inline awaitable<std::set<std::string>> PreparedStatements(pg::Pool& pool) {
  constexpr std::string_view list = "SELECT statement FROM pg_prepared_statements";
  std::set<std::string> out;
  auto rows = co_await pool.Query(base::Context::Background(), list);
  if (!rows) {
    ADD_FAILURE() << "listing prepared statements: " << rows.error().Text();
    co_return out;
  }
  while (rows->Next()) {
    std::string text;
    if (!rows->Scan(text)) ADD_FAILURE() << "reading a prepared statement";
    if (text != list) out.insert(std::move(text));
  }
  co_return out;
}

// Everything the structured log writes while it lives.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("accounts_log", 0)) { previous_ = logging::SetOutputFd(fd_); }
  ~LogCapture() {
    logging::SetOutputFd(previous_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  // The "msg" of every record, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      auto v = boost::json::parse(line);
      out.emplace_back(v.as_object().at("msg").as_string());
    }
    return out;
  }

 private:
  int fd_;
  int previous_ = 1;
};

// A cost-4 bcrypt hash of "correct horse", made once, so tests never pay for cost 12.
inline constexpr std::string_view kPassword = "correct horse";
inline constexpr std::string_view kPasswordHash =
    "$2a$04$spX0099nEz7ZdWlCYhaDROXAvZ4OSA9sVmsiIcMRLpq7KwCWC7CKW";

}  // namespace accountstest
