/*
 * Runs parameterised SQL against a live PostgreSQL server and checks what comes back, covering
 * value binding, column reading, command tags, row iteration and errors. Each test empties the
 * tables, then hands a coroutine to WithPool, which supplies the pool; statements go out through
 * Exec, QueryRow or Query, and Scan copies the columns of a row into typed targets by position.
 * Tests share no rows, but several count on ids starting at 1 after the tables are cleared. Within
 * a test the statements run in sequence, so later expectations often depend on rows that earlier
 * ones left behind.
 */
#include <functional>
#include <optional>

#include "fixture.h"

namespace pgtest {
namespace {

using base::Context;

// Clearing happens before a test rather than after it, so rows left by an aborted run can't
// disturb the next one.
class Statements : public ::testing::Test {
 protected:
  void SetUp() override { ClearTables(); }
};

// Written in lower case because the server prints uuids that way, which lets tests compare this
// value with column text directly. The dereference assumes that parsing succeeds.
const base::Uuid kUuid = *base::Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");

TEST_F(Statements, ParametersAndResultsOfEveryType) {
  // The return type has to be spelled out: a lambda that is a coroutine can't have it deduced.
  // Captures are by reference, so anything declared outside the lambda must stay alive until the
  // coroutine has finished.
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    // The nanoseconds are a whole number of microseconds, the finest step timestamptz stores, so
    // the value can be compared exactly after the round trip.
    auto ts = base::Timestamp::Local(1700000000, 123456000);
    // Holds a two-byte UTF-8 character, quotes and something that looks like a placeholder. All of
    // it must travel as data; if it were spliced into the SQL, the statement would break or change
    // meaning.
    std::string owned = "h\xC3\xA9llo 'quoted' $1";
    // The casts fix each parameter's type on the server. The bigint is -(2^53 + 1), which a double
    // can't represent, so a detour through floating point would show. The smallest 32-bit integer
    // is written as a subtraction because 2147483648 doesn't fit an int literal.
    auto row = co_await pool.QueryRow(
        ctx,
        "SELECT $1::bigint, $2::integer, $3::smallint, $4::boolean, $5::text, $6::uuid, "
        "$7::timestamptz, $8::double precision, $9::text, $10::text, $11::real",
        std::int64_t{-9007199254740993}, std::int32_t{-2147483647 - 1}, std::int16_t{32767}, true,
        owned, kUuid, ts, 2.5, std::string_view("a view"), "a literal", 0.25f);
    // Checks that end the test early need the CO_ forms, since the plain return inside
    // googletest's ASSERT macros isn't allowed in a coroutine. This one also guards the
    // dereference of row below.
    CO_REQUIRE_OK(row);
    std::int64_t a = 0;
    std::int32_t b = 0;
    std::int16_t c = 0;
    bool d = false;
    std::string e, i, j;
    base::Uuid f;
    base::Timestamp g;
    // k receives a real column although it is a double. 0.25 is exact in binary, so widening it
    // loses nothing and equality is a fair test.
    double h = 0, k = 0;
    CO_REQUIRE_OK(row->Scan(a, b, c, d, e, f, g, h, i, j, k));
    EXPECT_EQ(a, -9007199254740993);
    EXPECT_EQ(b, -2147483647 - 1);
    EXPECT_EQ(c, 32767);
    EXPECT_TRUE(d);
    EXPECT_EQ(e, owned);
    EXPECT_EQ(f, kUuid);
    EXPECT_EQ(g, ts);
    EXPECT_EQ(h, 2.5);
    EXPECT_EQ(i, "a view");
    EXPECT_EQ(j, "a literal");
    EXPECT_EQ(k, 0.25);
  });
}

TEST_F(Statements, ColumnsOfTheSchemaReadIntoTheirTargets) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    // RETURNING makes the INSERT yield a row, which is why it goes through QueryRow and not Exec.
    auto id = co_await pool.QueryRow(
        ctx,
        "INSERT INTO users (uuid, username, email, password_hash, role) VALUES ($1, $2, $3, $4, "
        "$5) RETURNING id",
        kUuid, "alice", "alice@example.org", "hash", "user");
    CO_REQUIRE_OK(id);
    std::int64_t newId = 0;
    CO_REQUIRE_OK(id->Scan(newId));
    EXPECT_EQ(newId, 1);

    // A uuid column reads as its canonical text and as a UUID; a text parameter compares with
    // it too, in any letter case.
    auto row = co_await pool.QueryRow(
        ctx,
        "SELECT id, uuid, uuid, created_at, created_at = updated_at FROM users WHERE uuid = $1",
        std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    CO_REQUIRE_OK(row);
    // The same id column was read into 64 bits above; here it goes into 32, which works as long as
    // the value fits.
    std::int32_t id32 = 0;
    std::string uuidText;
    base::Uuid uuid;
    base::Timestamp created;
    bool same = false;
    CO_REQUIRE_OK(row->Scan(id32, uuidText, uuid, created, same));
    EXPECT_EQ(id32, 1);
    EXPECT_EQ(uuidText, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(uuid, kUuid);
    EXPECT_TRUE(same);
    EXPECT_FALSE(created.IsZero());
    // timestamptz comes in the process's zone.
    EXPECT_EQ(created, base::Timestamp::Local(created.UnixSeconds, created.Nanoseconds));

    // An integer column reads into a 64-bit target; a 64-bit value binds to an integer column.
    CO_REQUIRE_OK(co_await pool.Exec(
        ctx, "INSERT INTO game_servers (name, address, player_count) VALUES ($1, $2, $3)", "s1",
        "localhost", std::int64_t{42}));
    auto players = co_await pool.QueryRow(ctx, "SELECT player_count FROM game_servers");
    CO_REQUIRE_OK(players);
    std::int64_t count = 0;
    CO_REQUIRE_OK(players->Scan(count));
    EXPECT_EQ(count, 42);
  });
}

TEST_F(Statements, TimestampsKeepMicroseconds) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    // Covers the Unix epoch, digits below a microsecond, one microsecond before the epoch (second
    // -1 plus 999999000 ns), one microsecond after the start of 2000 in UTC, which is PostgreSQL's
    // own timestamp epoch, and the zero timestamp.
    struct Case {
      std::int64_t Secs;
      std::int32_t Nanos;
    } cases[] = {{0, 0},
                 {1700000000, 123456789},
                 {-1, 999999000},
                 {946684800, 1000},
                 {base::Timestamp::ZeroUnixSeconds, 0}};
    for (const auto& c : cases) {
      auto in = base::Timestamp::Local(c.Secs, c.Nanos);
      // One argument serves both uses of $1. The text column is there only to show the server's
      // view when the comparison fails.
      auto row = co_await pool.QueryRow(ctx, "SELECT $1::timestamptz, $1::timestamptz::text", in);
      CO_REQUIRE_OK(row);
      base::Timestamp out;
      std::string text;
      CO_REQUIRE_OK(row->Scan(out, text));
      // Integer division drops the part below a microsecond: 123456789 / 1000 * 1000 gives
      // 123456000. The value is cut, not rounded, which would have given 123457000.
      EXPECT_EQ(out, base::Timestamp::Local(c.Secs, c.Nanos / 1000 * 1000)) << text;
    }
  });
}

TEST_F(Statements, NullsReadIntoOptionalsAndBindFromThem) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto row = co_await pool.QueryRow(
        ctx,
        "SELECT NULL::text, NULL::bigint, NULL::uuid, NULL::timestamptz, NULL::boolean, "
        "NULL::integer, 'x'::text, 5::integer");
    CO_REQUIRE_OK(row);
    // The targets for NULL columns start out filled, so a Scan that merely left them alone would
    // fail the test. g and h start empty and must be filled.
    std::optional<std::string> a{"set"}, g;
    std::optional<std::int64_t> b{1};
    std::optional<base::Uuid> c{kUuid};
    std::optional<base::Timestamp> d{base::Timestamp::Now()};
    std::optional<bool> e{true};
    std::optional<int> f{1}, h;
    CO_REQUIRE_OK(row->Scan(a, b, c, d, e, f, g, h));
    // For e this tests whether a value is present, not whether the boolean is true.
    EXPECT_FALSE(a || b || c || d || e || f);
    EXPECT_EQ(g, "x");
    EXPECT_EQ(h, 5);

    // An empty optional, nullopt and nullptr all bind as NULL, while a filled optional binds as
    // its content. The casts give the server a type where the argument carries none.
    auto nulls = co_await pool.QueryRow(
        ctx, "SELECT $1::text IS NULL, $2::bigint IS NULL, $3::uuid IS NULL, $4::text IS NULL",
        std::optional<std::string>{}, std::nullopt, nullptr, std::optional<std::string>{"v"});
    CO_REQUIRE_OK(nulls);
    // n4 starts as true so that the expected false can only come from the column.
    bool n1 = false, n2 = false, n3 = false, n4 = true;
    CO_REQUIRE_OK(nulls->Scan(n1, n2, n3, n4));
    EXPECT_TRUE(n1 && n2 && n3);
    EXPECT_FALSE(n4);
  });
}

TEST_F(Statements, ConversionFailures) {
  using Scan = std::function<base::Result<>(const pg::Row&)>;
  // A case pairs a query that succeeds with a read that must fail. Read is a function because the
  // target type differs from case to case and is fixed inside each lambda.
  struct Case {
    const char* Sql;
    Scan Read;
    const char* Want;  // part of the error text
  };
  std::vector<Case> cases = {
      {"SELECT NULL::text",
       [](const pg::Row& r) {
         std::string v;
         return r.Scan(v);
       },
       "NULL"},
      {"SELECT NULL::bigint",
       [](const pg::Row& r) {
         std::int64_t v;
         return r.Scan(v);
       },
       "NULL"},
      {"SELECT NULL::timestamptz",
       [](const pg::Row& r) {
         base::Timestamp v;
         return r.Scan(v);
       },
       "NULL"},
      {"SELECT NULL::uuid",
       [](const pg::Row& r) {
         base::Uuid v;
         return r.Scan(v);
       },
       "NULL"},
      {"SELECT NULL::boolean",
       [](const pg::Row& r) {
         bool v;
         return r.Scan(v);
       },
       "NULL"},
      {"SELECT 3000000000::bigint",
       [](const pg::Row& r) {
         std::int32_t v;
         return r.Scan(v);
       },
       "out of range"},
      {"SELECT (-1)::integer",
       [](const pg::Row& r) {
         std::uint32_t v;
         return r.Scan(v);
       },
       "out of range"},
      {"SELECT 'abc'::text",
       [](const pg::Row& r) {
         std::int64_t v;
         return r.Scan(v);
       },
       "cannot read text into an integer"},
      {"SELECT 1::integer",
       [](const pg::Row& r) {
         bool v;
         return r.Scan(v);
       },
       "cannot read integer into a boolean"},
      {"SELECT true",
       [](const pg::Row& r) {
         std::string v;
         return r.Scan(v);
       },
       "cannot read boolean into a string"},
      {"SELECT 'not-a-uuid'::text",
       [](const pg::Row& r) {
         base::Uuid v;
         return r.Scan(v);
       },
       "invalid UUID"},
      {"SELECT 'infinity'::timestamptz",
       [](const pg::Row& r) {
         base::Timestamp v;
         return r.Scan(v);
       },
       "infinite"},
      {"SELECT 1.5::numeric",
       [](const pg::Row& r) {
         double v;
         return r.Scan(v);
       },
       "cannot read numeric into a double"},
      {"SELECT 1, 2",
       [](const pg::Row& r) {
         int v;
         return r.Scan(v);
       },
       "the row has 2 columns but 1 targets were given"},
  };
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    for (const auto& c : cases) {
      // SCOPED_TRACE cannot follow a coroutine from thread to thread.
      auto row = co_await pool.QueryRow(Context::Background(), c.Sql);
      CO_REQUIRE_OK(row);
      auto r = c.Read(*row);
      CO_REQUIRE(!r);
      EXPECT_NE(r.error().Text().find(c.Want), std::string::npos)
          << c.Sql << ": " << r.error().Text();
    }
  });
}

TEST_F(Statements, NoRowIsTheNamedError) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto r = co_await pool.QueryRow(ctx, "SELECT id FROM users WHERE username = $1", "nobody");
    CO_REQUIRE(!r);
    // Is recognises the error by identity, and still does so once context has been wrapped around
    // it.
    EXPECT_TRUE(base::Is(r.error(), pg::ErrNoRows));
    EXPECT_EQ(r.error().Text(), "no rows in result set");
    EXPECT_TRUE(base::Is(base::Wrap("looking up", r.error()), pg::ErrNoRows));
    // Another failure with the same text is not that error.
    EXPECT_FALSE(base::Is(base::Error("no rows in result set"), pg::ErrNoRows));
    // Further rows of a single-row query are ignored.
    auto first = co_await pool.QueryRow(ctx, "SELECT n FROM generate_series(7, 9) n");
    CO_REQUIRE_OK(first);
    int n = 0;
    CO_REQUIRE_OK(first->Scan(n));
    // The series yields 7, 8 and 9, and the first row is the one kept.
    EXPECT_EQ(n, 7);
  });
}

TEST_F(Statements, ExecReportsTheCompletionTag) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    // Two enabled rows and one disabled one; the counts in the table below depend on this split.
    for (auto [name, enabled] : {std::pair{"a", true}, {"b", true}, {"c", false}}) {
      auto r = co_await pool.Exec(
          ctx, "INSERT INTO game_servers (name, address, is_enabled) VALUES ($1, $2, $3)", name,
          "host", enabled);
      CO_REQUIRE_OK(r);
      // An INSERT tag carries an extra number before the count, so the affected rows are the last
      // number, not the first.
      EXPECT_EQ(r->String(), "INSERT 0 1");
      EXPECT_EQ(r->RowsAffected(), 1);
    }
    // Order matters: the DELETE comes last because it empties the table the others count. In the
    // first case $1 = 1 is true for the argument 1, so it matches the two enabled rows; the second
    // looks for an id that no row has.
    struct Case {
      const char* Sql;
      std::int64_t Arg;
      const char* Tag;
      std::int64_t Rows;
    } cases[] = {
        {"UPDATE game_servers SET motd = 'm' WHERE is_enabled = ($1 = 1)", 1, "UPDATE 2", 2},
        {"UPDATE game_servers SET motd = 'm' WHERE id = $1", 999, "UPDATE 0", 0},
        {"SELECT id FROM game_servers WHERE id >= $1", 1, "SELECT 3", 3},
        {"DELETE FROM game_servers WHERE id > $1", 0, "DELETE 3", 3},
    };
    for (const auto& c : cases) {
      auto r = co_await pool.Exec(ctx, c.Sql, c.Arg);
      CO_REQUIRE_OK(r);
      EXPECT_EQ(r->String(), c.Tag);
      EXPECT_EQ(r->RowsAffected(), c.Rows);
    }
    // A tag without a number counts as zero rows.
    EXPECT_EQ(pg::CommandTag("BEGIN").RowsAffected(), 0);
  });
}

TEST_F(Statements, QueryReadsRowByRow) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    for (int i = 0; i < 25; ++i) {
      // Named rather than temporaries of the co_await: g++ 12 mishandles conditional ones there.
      std::string name = "server" + std::to_string(i);
      std::optional<std::string> motd;
      if (i % 2 == 0) motd = "hi";
      CO_REQUIRE_OK(co_await pool.Exec(
          ctx, "INSERT INTO game_servers (name, address, motd) VALUES ($1, $2, $3)", name, "host",
          motd));
    }
    // The ordering ties row n to id n + 1 and name "server" + n, which the loop relies on.
    auto rows = co_await pool.Query(ctx, "SELECT id, name, motd FROM game_servers ORDER BY id");
    CO_REQUIRE_OK(rows);
    EXPECT_EQ(rows->Size(), 25);
    int n = 0;
    // Next must come before the first Scan, as it moves onto a row and returns false when none is
    // left.
    while (rows->Next()) {
      std::int64_t id = 0;
      std::string name;
      std::optional<std::string> motd;
      CO_REQUIRE_OK(rows->Scan(id, name, motd));
      EXPECT_EQ(id, n + 1);
      EXPECT_EQ(name, "server" + std::to_string(n));
      EXPECT_EQ(motd.has_value(), n % 2 == 0);
      ++n;
    }
    EXPECT_EQ(n, 25);
    // Asking again past the end keeps returning false.
    EXPECT_FALSE(rows->Next());

    auto none = co_await pool.Query(ctx, "SELECT id FROM game_servers WHERE id < $1", 0);
    CO_REQUIRE_OK(none);
    EXPECT_FALSE(none->Next());
    std::int64_t id = 0;
    // With no current row, Scan reports failure through its result.
    EXPECT_FALSE(none->Scan(id));
  });
}

// Results of many megabytes arrive in many reads, while other statements share the threads.
TEST_F(Statements, LargeResultsArriveWhole) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto rows = co_await pool.Query(
        ctx, "SELECT n, repeat(md5(n::text), 8) FROM generate_series(1, $1) n", 20000);
    CO_REQUIRE_OK(rows);
    EXPECT_EQ(rows->Size(), 20000);
    std::int64_t expected = 1;
    std::size_t bytes = 0;
    while (rows->Next()) {
      std::int64_t n = 0;
      std::string text;
      CO_REQUIRE_OK(rows->Scan(n, text));
      EXPECT_EQ(n, expected++);
      bytes += text.size();
    }
    // An md5 is 32 hex digits and is repeated 8 times, so a row holds 256 bytes and the whole
    // result 5,120,000.
    EXPECT_EQ(bytes, std::size_t{20000} * 256);
    // The connection is in step afterwards.
    auto one = co_await pool.QueryRow(ctx, "SELECT 1");
    CO_REQUIRE_OK(one);
  });
}

TEST_F(Statements, ServerErrorsCarryTheirTextAndCode) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    const char* insert =
        "INSERT INTO users (uuid, username, email, password_hash) VALUES ($1, $2, $3, $4)";
    CO_REQUIRE_OK(co_await pool.Exec(ctx, insert, kUuid, "bob", "bob@example.org", "h"));
    // The uuid and email are new and only the username repeats, so just one constraint can be
    // broken.
    auto dup =
        co_await pool.Exec(ctx, insert, *base::Uuid::Parse("11111111-2222-4333-8444-555555555555"),
                           "bob", "other@example.org", "h");
    CO_REQUIRE(!dup);
    EXPECT_EQ(dup.error().Text(),
              "ERROR: duplicate key value violates unique constraint \"users_username_key\" "
              "(SQLSTATE 23505)");
    EXPECT_EQ(pg::SqlState(dup.error()), pg::UniqueViolation);
    EXPECT_EQ(pg::SqlState(base::Wrap("registering", dup.error())), pg::UniqueViolation);
    EXPECT_FALSE(base::Is(dup.error(), pg::ErrNoRows));
    // The broken rule is the server's field, reachable through wrapping like the code.
    EXPECT_EQ(pg::ConstraintName(dup.error()), "users_username_key");
    EXPECT_EQ(pg::ConstraintName(base::Wrap("registering", dup.error())), "users_username_key");
    // Reusing the second uuid is fine, because the failed insert above left no row behind.
    auto dupEmail =
        co_await pool.Exec(ctx, insert, *base::Uuid::Parse("11111111-2222-4333-8444-555555555555"),
                           "carol", "bob@example.org", "h");
    CO_REQUIRE(!dupEmail);
    EXPECT_EQ(pg::ConstraintName(dupEmail.error()), "users_email_key");
    auto noProfileOwner =
        co_await pool.Exec(ctx, "INSERT INTO profiles (user_id) VALUES ($1)", 999);
    CO_REQUIRE(!noProfileOwner);
    EXPECT_EQ(pg::SqlState(noProfileOwner.error()), pg::ForeignKeyViolation);
    EXPECT_EQ(pg::ConstraintName(noProfileOwner.error()), "profiles_user_id_fkey");

    auto syntax = co_await pool.Exec(ctx, "SELEC 1");
    CO_REQUIRE(!syntax);
    EXPECT_EQ(syntax.error().Text(), "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
    EXPECT_EQ(pg::SqlState(syntax.error()), "42601");
    EXPECT_EQ(pg::SqlState(base::Error("no code")), "");
    EXPECT_EQ(pg::ConstraintName(syntax.error()), "");  // a server error that names none
    // Only a server error's own field counts, not a text that looks like one.
    EXPECT_EQ(pg::ConstraintName(base::Error("constraint users_username_key")), "");

    // Unlike the server's errors, this text has no ERROR prefix or SQLSTATE: the count is checked
    // on the client's side.
    auto missing = co_await pool.QueryRow(ctx, "SELECT $1::integer + $2::integer", 1);
    CO_REQUIRE(!missing);
    EXPECT_EQ(missing.error().Text(), "the statement has 2 parameters but 1 values were given");

    // The connection is still good after each failure.
    auto ok = co_await pool.QueryRow(ctx, "SELECT count(*) FROM users");
    CO_REQUIRE_OK(ok);
    std::int64_t users = 0;
    CO_REQUIRE_OK(ok->Scan(users));
    // Only the first insert took effect.
    EXPECT_EQ(users, 1);
  });
}

TEST_F(Statements, PreparedOncePerConnection) {
  // Prepared statements belong to a session, and pg_prepared_statements lists those of the session
  // asking. With a single connection, the loop and the count are sure to share one.
  WithPool(DbUrlWith("pool_max_conns", "1"), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    const char* sql = "SELECT $1::integer + 1";
    for (int i = 0; i < 5; ++i) {
      auto r = co_await pool.QueryRow(ctx, sql, i);
      CO_REQUIRE_OK(r);
      int v = 0;
      CO_REQUIRE_OK(r->Scan(v));
      EXPECT_EQ(v, i + 1);
    }
    // The statement text is itself the search value. This query has different text, so it doesn't
    // count itself; five runs must leave one entry.
    auto count = co_await pool.QueryRow(
        ctx, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", sql);
    CO_REQUIRE_OK(count);
    std::int64_t n = 0;
    CO_REQUIRE_OK(count->Scan(n));
    EXPECT_EQ(n, 1);
  });
}

TEST_F(Statements, ValuesAdaptToTheParameterType) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    // The C++ types deliberately differ from the parameter types: numbers, a uuid and a timestamp
    // go to text, an int to double precision, and a string to bigint.
    auto row = co_await pool.QueryRow(
        ctx,
        "SELECT $1::text, $2::text, $3::text, $4::numeric::text, $5::text, $6::text, "
        "$7::double precision, $8::bigint",
        42, kUuid, true, 2.5, std::uint64_t{18446744073709551615u},
        base::Timestamp{1700000000, 5000, 0}, 3, "12");
    CO_REQUIRE_OK(row);
    std::string a, b, c, d, e, f;
    double g = 0;
    std::int64_t h = 0;
    CO_REQUIRE_OK(row->Scan(a, b, c, d, e, f, g, h));
    EXPECT_EQ(a, "42");
    EXPECT_EQ(b, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(c, "true");
    EXPECT_EQ(d, "2.5");
    EXPECT_EQ(e, "18446744073709551615");
    // 5000 nanoseconds are 5 microseconds, hence the fraction .000005.
    EXPECT_EQ(f, "2023-11-14T22:13:20.000005Z");
    EXPECT_EQ(g, 3.0);
    EXPECT_EQ(h, 12);

    // Some values are refused before sending and others by the server, whose messages start with
    // ERROR. 40000 exceeds the smallint maximum of 32767; 2^63 is one more than bigint can hold.
    // The string views state their length because a plain literal would end at the embedded NUL.
    struct Case {
      const char* Sql;
      pg::Value Arg;
      const char* Want;
    } failures[] = {
        {"SELECT $1::smallint", 40000, "parameter $1: 40000 is out of range for smallint"},
        {"SELECT $1::bigint", std::uint64_t{1} << 63,
         "ERROR: value \"9223372036854775808\" is out of range for type bigint"},
        {"SELECT $1::uuid", std::string_view("0f8fad5b\0d9cb", 13), "NUL"},
        {"SELECT $1::uuid", "nope", "ERROR: invalid input syntax for type uuid: \"nope\""},
        {"SELECT $1::text", std::string_view("a\0b", 3), "ERROR: invalid byte sequence"},
    };
    for (const auto& c : failures) {
      auto r = co_await pool.QueryRow(ctx, c.Sql, c.Arg);
      CO_REQUIRE(!r);
      EXPECT_NE(r.error().Text().find(c.Want), std::string::npos)
          << c.Want << ": " << r.error().Text();
    }
  });
}

}  // namespace
}  // namespace pgtest
