/*
 * Checks how a connection string is split into typed pool settings and a remainder kept as
 * ConnString. Most tests call pg::Config::Parse directly and compare both halves of the result.
 * The malformed strings go through pg::Pool::Create instead, which pins the error text a caller
 * sees when building a pool. A final test searches error messages for the password that was passed
 * in. The one io_context here is not run, so the tests need no server.
 */
#include "lib/pg/config.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "lib/pg/pool.h"

namespace {

using namespace std::chrono_literals;

TEST(Config, DefaultsWithoutPoolKeys) {
  auto c = pg::Config::Parse("postgresql://u@h:5/db?sslmode=disable");
  // Stops the test here on a parse failure, because the lines below dereference c.
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ConnString, "postgresql://u@h:5/db?sslmode=disable");
  // The default follows the machine: 4 on a two-thread host, 16 on a sixteen-thread one.
  // hardware_concurrency may return 0 when the count is unknown, and the floor of 4 covers that
  // too. The cast gives std::max two arguments of one type.
  EXPECT_EQ(c->MaxConns, std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  EXPECT_EQ(c->MinConns, 0);
  EXPECT_EQ(c->MaxConnLifetime, 1h);
  EXPECT_EQ(c->MaxConnIdleTime, 30min);
  EXPECT_EQ(c->HealthCheckPeriod, 1min);
  auto empty = pg::Config::Parse("");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->ConnString, "");
}

// Every case spells the same six settings in different units, so one set of expectations serves
// them all: 90s is 1m30s, 1h30m is 90m, 250ms is 0.25s and 1.5s is 1500000us.
TEST(Config, PoolKeysAreTakenOutOfBothForms) {
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"postgresql://u:pw@h/db?pool_max_conns=7&sslmode=disable&pool_min_conns=2"
       "&pool_max_conn_lifetime=90s&pool_max_conn_idle_time=1h30m&pool_health_check_period=250ms"
       "&pool_max_conn_lifetime_jitter=1.5s",
       "postgresql://u:pw@h/db?sslmode=disable"},
      {"postgres://h/db?pool_max_conns=7&pool_min_conns=2&pool_max_conn_lifetime=90s"
       "&pool_max_conn_idle_time=1h30m&pool_health_check_period=250ms"
       "&pool_max_conn_lifetime_jitter=1500ms",
       "postgres://h/db"},
      {"host=h pool_max_conns=7 dbname='my db' pool_min_conns = 2 pool_max_conn_lifetime=90s "
       "pool_max_conn_idle_time='1h30m' pool_health_check_period=250ms "
       "pool_max_conn_lifetime_jitter=1.5s user=u",
       "host=h dbname='my db' user=u"},
      {"pool_max_conns=7 pool_min_conns=2 pool_max_conn_lifetime=1m30s "
       "pool_max_conn_idle_time=90m pool_health_check_period=0.25s "
       "pool_max_conn_lifetime_jitter=1500000us",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.In);
    auto c = pg::Config::Parse(tc.In);
    ASSERT_TRUE(c) << c.error().Text();
    // Compares the exact text, so the keys that stay must keep their order and quoting, and a "?"
    // or "&" left without a parameter must go.
    EXPECT_EQ(c->ConnString, tc.Out);
    EXPECT_EQ(c->MaxConns, 7);
    EXPECT_EQ(c->MinConns, 2);
    EXPECT_EQ(c->MaxConnLifetime, 90s);
    EXPECT_EQ(c->MaxConnIdleTime, 90min);
    EXPECT_EQ(c->HealthCheckPeriod, 250ms);
    EXPECT_EQ(c->MaxConnLifetimeJitter, 1500ms);
  }
}

TEST(Config, PercentEncodedPoolKeyInUrl) {
  // Decoded, %5F is "_" and %33 is "3", so this reads pool_max_conns=3. The key has to be decoded
  // before it is compared, or it would stay in ConnString.
  auto c = pg::Config::Parse("postgresql:///db?pool%5Fmax%5Fconns=%33");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->MaxConns, 3);
  EXPECT_EQ(c->ConnString, "postgresql:///db");
}

TEST(Config, MalformedStringsFailCreation) {
  const char* cases[] = {
      "host",                                  // no "="
      "host=h dbname",                         // no "=" after the last key
      "host='unterminated",                    // open quote
      "nosuchoption=1",                        // libpq refuses unknown keys
      "postgresql://h/db?nosuchoption=1",      // also in URL form
      "postgresql://[::1/db",                  // unterminated IPv6 host
      "pool_max_conns=0",                      // at least one connection
      "pool_max_conns=abc",                    //
      "pool_max_conns=-3",                     //
      "postgresql://h/db?pool_max_conns=",     //
      "postgresql://h/db?pool_max_conns",      // key without value
      "pool_min_conns=5 pool_max_conns=4",     // minimum above maximum
      "pool_max_conn_lifetime=10",             // duration without unit
      "pool_max_conn_idle_time=0s",            // must be positive
      "pool_health_check_period=soon",         //
      "pool_no_such_setting=1",                // a pool key nobody honours
      "postgresql://h/db?pool_max_conns=%zz",  // bad percent-encoding
  };
  // Supplies an executor and nothing more. As run() is not called, each refusal has to come
  // straight from Create.
  boost::asio::io_context io;
  for (const char* s : cases) {
    SCOPED_TRACE(s);
    auto pool = pg::Pool::Create(io.get_executor(), s);
    ASSERT_FALSE(pool);
    // Only the prefix is compared, as the rest of the message differs from case to case.
    EXPECT_TRUE(pool.error().Text().starts_with("invalid connection string: "))
        << pool.error().Text();
  }
}

TEST(Config, ErrorsDoNotRepeatThePassword) {
  // The host is what breaks this URL, so the password has already gone by when parsing fails. The
  // keyword form below does the same with a valid password followed by an unknown key.
  auto c = pg::Config::Parse("postgresql://user:s3cret@[::1/db");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().find("s3cret"), std::string::npos) << c.error().Text();
  auto k = pg::Config::Parse("password=s3cret nosuchoption=1");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text().find("s3cret"), std::string::npos) << k.error().Text();
}

}  // namespace
