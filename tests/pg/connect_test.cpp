/*
 * Runs database::Connect and checks both what it returns and what it logs. The helper points the
 * logger at a temporary file while a body runs, then hands back the file's text. The failure cases
 * need no server, as one string is malformed and the other names a port that refuses. The success
 * case gets a database of its own and runs a statement on the returned pool.
 */
#include "database/postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "lib/log/log.h"
#include "support/database.h"
#include "support/run.h"

namespace {

namespace asio = boost::asio;

// What Connect writes to the log while `body` runs.
template <class Body>
std::string logged(Body body) {
  // The system removes a tmpfile by itself once it is closed.
  std::FILE* out = std::tmpfile();
  if (out == nullptr) throw std::runtime_error("tmpfile");
  int previous = logging::SetOutputFd(fileno(out));
  body();
  // Restored before the file is closed, or the logger would be left with a dead descriptor.
  logging::SetOutputFd(previous);
  // The records were written through the descriptor, which shares its offset with this stream, so
  // reading has to start over from the beginning.
  std::rewind(out);
  std::string log;
  char buf[512];
  // Appends exactly n bytes, because fread does not end the buffer with a NUL.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) log.append(buf, n);
  std::fclose(out);
  return log;
}

// Each failure is one plain-log record (level INFO), and Connect returns it; start-up then ends
// the process with status 1.
TEST(Connect, EachFailureIsLoggedAndReturned) {
  // The records are JSON, where a quote inside the message is logged as \". The pattern therefore
  // has to match a backslash and then a quote. The first pattern is anchored at the end; the
  // second stays open because libpq adds more text after "Connection refused".
  struct Case {
    const char* Url;
    const char* Record;  // a regular expression for the record
  } cases[] = {
      {"host=localhost dbname",
       "\\{\"time\":\"[^\"]+\",\"level\":\"INFO\",\"msg\":\"Unable to create connection pool: "
       "invalid connection string: missing \\\\\"=\\\\\" after "
       "\\\\\"dbname\\\\\"\"\\}\n$"},
      {"postgresql://postgres@127.0.0.1:1/postgres?sslmode=disable",
       "\\{\"time\":\"[^\"]+\",\"level\":\"INFO\",\"msg\":\"Unable to ping database: connection "
       "to server at \\\\\"127.0.0.1\\\\\", port 1 failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    bool failed = false;
    std::string log = logged([&] {
      testsupport::Run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto pool = co_await database::Connect(ex, c.Url);
        failed = !pool;
      });
    });
    EXPECT_TRUE(failed);
    EXPECT_TRUE(std::regex_search(log, std::regex(c.Record))) << log;
    // A single newline means a single record. The libpq message for a refused connection spans
    // lines itself, so its newlines have to arrive escaped.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST(Connect, ReturnsAWorkingPoolAndSaysSo) {
  std::string url = testsupport::FreshDatabase("pg_connect_test");
  bool answered = false;
  std::string log = logged([&] {
    testsupport::Run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto pool = co_await database::Connect(ex, url);
      // Leaves answered false, so a failed connect shows up in the expectation below.
      if (!pool) co_return;
      auto r = co_await (*pool)->Exec(base::Context::Background(), "SELECT count(*) FROM users");
      // count(*) returns one row even for an empty table, so the command tag is "SELECT 1"
      // whatever users holds.
      answered = r && r->String() == "SELECT 1";
      co_await (*pool)->Close();
    });
  });
  EXPECT_TRUE(answered);
  EXPECT_NE(log.find("\"level\":\"INFO\",\"msg\":\"Successfully connected to PostgreSQL\"}\n"),
            std::string::npos)
      << log;
}

}  // namespace
