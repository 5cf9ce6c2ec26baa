#include "database/postgres.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/log/log.h"
#include "support/database.h"
#include "support/run.h"

namespace {

namespace asio = boost::asio;

void connect() {
  testsupport::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await database::Connect(ex);
    co_await pool->Close();
  });
}

// Each failure ends the process with status 1 after one plain-log record (level INFO). The
// death-test child sends the log to standard error, where the expectation reads it.
TEST(ConnectDeathTest, EachFailureEndsTheProcess) {
  struct Case {
    const char* Url;
    const char* Record;  // a regular expression for the record
  } cases[] = {
      {"",
       "\\{\"time\":\"[^\"]+\",\"level\":\"INFO\",\"msg\":\"DATABASE_URL environment variable "
       "is not set\"\\}"},
      {"host=localhost dbname",
       "\"level\":\"INFO\",\"msg\":\"Unable to create connection pool: "
       "invalid connection string: missing \\\\\"=\\\\\" after "
       "\\\\\"dbname\\\\\"\"\\}"},
      {"postgresql://postgres@127.0.0.1:1/postgres?sslmode=disable",
       "\"level\":\"INFO\",\"msg\":\"Unable to ping database: connection to server at "
       "\\\\\"127.0.0.1\\\\\", port 1 failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    EXPECT_EXIT(
        {
          setenv("DATABASE_URL", c.Url, 1);
          logging::SetOutputFd(STDERR_FILENO);
          connect();
        },
        ::testing::ExitedWithCode(1), c.Record);
  }
}

TEST(Connect, ReturnsAWorkingPoolAndSaysSo) {
  std::string url = testsupport::FreshDatabase("pg_connect_test");
  setenv("DATABASE_URL", url.c_str(), 1);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  int previous = logging::SetOutputFd(fileno(out));
  bool answered = false;
  testsupport::Run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pool = co_await database::Connect(ex);
    auto r = co_await pool->Exec(base::Context::Background(), "SELECT count(*) FROM users");
    answered = r && r->String() == "SELECT 1";
    co_await pool->Close();
  });
  logging::SetOutputFd(previous);
  EXPECT_TRUE(answered);
  std::rewind(out);
  std::string log;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) log.append(buf, n);
  std::fclose(out);
  EXPECT_NE(log.find("\"level\":\"INFO\",\"msg\":\"Successfully connected to PostgreSQL\"}\n"),
            std::string::npos)
      << log;
}

}  // namespace
