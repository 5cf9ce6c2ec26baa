/*
 * Integration tests that run a PostgreSQL client's transactions and COPY support against a live
 * database. Each test starts from cleared tables, opens a pool through WithPool and runs its body
 * as a coroutine on it. Work goes through a transaction handle, while checks mostly go through the
 * pool, so they see what another session would see. SQLSTATE codes tell server errors apart, and
 * the client's own failures are matched by error value or exact text. Where the fate of a
 * connection matters, tests limit the pool to one and compare backend pids or the pool's
 * statistics.
 */
#include <fmt/format.h>
#include <cstdio>
#include <vector>

#include "fixture.h"

namespace pgtest {
namespace {

using base::Context;

class Transactions : public ::testing::Test {
 protected:
  // The counts checked below are absolute, so rows left by an earlier test would break them.
  void SetUp() override { ClearTables(); }
};

// Asks through the pool and not through a transaction handle, so rows of a transaction still open
// on another connection are not counted. The table name is joined into the text because PostgreSQL
// takes no parameter in place of an identifier; pass only names that need no quoting.
awaitable<std::int64_t> countOf(pg::Pool& pool, const char* table) {
  auto r =
      co_await pool.QueryRow(Context::Background(), std::string("SELECT count(*) FROM ") + table);
  // No real count is negative, so after a failed query the caller's comparison fails too, instead
  // of matching an expected 0 by chance.
  std::int64_t n = -1;
  if (!r || !r->Scan(n)) ADD_FAILURE() << "counting " << table;
  co_return n;
}

// PostgreSQL serves each connection with its own backend process, so two equal pids mean that both
// statements ran on the same connection. A failed query gives 0, which no backend has.
awaitable<int> backendPid(pg::Pool& pool) {
  auto r = co_await pool.QueryRow(Context::Background(), "SELECT pg_backend_pid()");
  int pid = 0;
  if (!r || !r->Scan(pid)) ADD_FAILURE() << "reading the backend pid";
  co_return pid;
}

const char* kInsertServer = "INSERT INTO game_servers (name, address) VALUES ($1, $2)";

TEST_F(Transactions, CommitPublishesAllAtOnce) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto tx = co_await pool.Begin(ctx);
    CO_REQUIRE_OK(tx);
    CO_REQUIRE_OK(co_await tx->Exec(ctx, kInsertServer, "one", "h"));
    CO_REQUIRE_OK(co_await tx->Exec(ctx, kInsertServer, "two", "h"));
    // The transaction sees its own two inserts before they are committed; the count through the
    // pool a few lines down must still be 0.
    auto inside = co_await tx->QueryRow(ctx, "SELECT count(*) FROM game_servers");
    CO_REQUIRE_OK(inside);
    std::int64_t n = 0;
    CO_REQUIRE_OK(inside->Scan(n));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 0);  // another connection sees nothing yet
    CO_REQUIRE_OK(co_await tx->Commit(ctx));
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 2);

    // Once committed, a roll-back does nothing and statements are refused.
    CO_REQUIRE_OK(co_await tx->Rollback(ctx));
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 2);
    auto late = co_await tx->Exec(ctx, kInsertServer, "three", "h");
    CO_REQUIRE(!late);
    EXPECT_TRUE(base::Is(late.error(), pg::ErrTxDone));
    // A second commit is refused even though the first one succeeded, while the roll-back above
    // was accepted. That lets a caller roll back unconditionally on its way out, but not commit
    // twice.
    auto again = co_await tx->Commit(ctx);
    CO_REQUIRE(!again);
    EXPECT_TRUE(base::Is(again.error(), pg::ErrTxDone));
  });
}

TEST_F(Transactions, RollbackAfterAFailedStatement) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto tx = co_await pool.Begin(ctx);
    CO_REQUIRE_OK(tx);
    CO_REQUIRE_OK(co_await tx->Exec(ctx, kInsertServer, "one", "h"));
    // Leaves out the address, which the table requires: 23502 is PostgreSQL's code for a not-null
    // violation. The statement is well formed, so the failure comes from the server while the
    // transaction is open.
    auto bad = co_await tx->Exec(ctx, "INSERT INTO game_servers (name) VALUES ($1)", "no address");
    CO_REQUIRE(!bad);
    EXPECT_EQ(pg::SqlState(bad.error()), "23502");
    // This insert would be valid by itself. It is refused only because the statement before it
    // failed, which is why the code differs from the first one.
    auto aborted = co_await tx->Exec(ctx, kInsertServer, "two", "h");
    CO_REQUIRE(!aborted);
    EXPECT_EQ(pg::SqlState(aborted.error()), "25P02");  // the transaction is aborted
    CO_REQUIRE_OK(co_await tx->Rollback(ctx));
    CO_REQUIRE_OK(co_await tx->Rollback(ctx));  // a second one is harmless
    // The insert of "one" had succeeded before the failure, so a count of 0 shows that it was
    // undone as well.
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 0);
  });
}

// PostgreSQL answers the COMMIT of an aborted transaction with a ROLLBACK and reports no error.
// The client has to notice this and return ErrTxRolledBack, or the caller would believe that "one"
// was stored.
TEST_F(Transactions, CommitOfAFailedTransactionIsAFailure) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto tx = co_await pool.Begin(ctx);
    CO_REQUIRE_OK(tx);
    CO_REQUIRE_OK(co_await tx->Exec(ctx, kInsertServer, "one", "h"));
    CO_REQUIRE(!(co_await tx->Exec(ctx, "SELECT 1/0")));
    auto commit = co_await tx->Commit(ctx);
    CO_REQUIRE(!commit);
    EXPECT_TRUE(base::Is(commit.error(), pg::ErrTxRolledBack));
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 0);
  });
}

TEST_F(Transactions, RolledBackWhenTheGuardGoesOutOfScope) {
  // One connection: the statement after the scope waits for the roll-back to hand it back.
  WithPool(DbUrlWith("pool_max_conns", "1"), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    // Declared outside the inner scope because it is compared after the transaction handle is
    // gone.
    int pidInside = 0;
    {
      auto tx = co_await pool.Begin(ctx);
      CO_REQUIRE_OK(tx);
      CO_REQUIRE_OK(co_await tx->Exec(ctx, kInsertServer, "one", "h"));
      // Asked through the transaction, since with a single connection a query through the pool
      // would wait for the one that this transaction holds.
      auto pid = co_await tx->QueryRow(ctx, "SELECT pg_backend_pid()");
      CO_REQUIRE_OK(pid);
      CO_REQUIRE_OK(pid->Scan(pidInside));
    }
    // Neither Commit nor Rollback was called, so only the end of the scope can have undone the
    // insert. A count of 1 would mean that the row had been committed.
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 0);
    EXPECT_EQ(co_await backendPid(pool), pidInside);  // the connection was kept, not replaced
    EXPECT_EQ(pool.Stats().Total, 1);
  });
}

TEST_F(Transactions, CommitWithACancelledContextLeavesItForTheRollback) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::WithCancel();
    auto tx = co_await pool.Begin(ctx);
    CO_REQUIRE_OK(tx);
    CO_REQUIRE_OK(co_await tx->Exec(ctx, kInsertServer, "one", "h"));
    // Cancelled only now, so that Begin and the insert succeed and the commit is the first call to
    // meet the cancelled context.
    ctx.Cancel();
    auto commit = co_await tx->Commit(ctx);
    CO_REQUIRE(!commit);
    EXPECT_TRUE(base::Is(commit.error(), pg::ErrCanceled));
    CO_REQUIRE_OK(co_await tx->Rollback(ctx));  // runs although ctx is cancelled
    // Uses a context of its own inside countOf, so the cancelled one does not disturb the check.
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 0);
    EXPECT_EQ(pool.Stats().Borrowed, 0);
  });
}

// The steps of a transaction that inserts one server, then ends as told.
enum class Ending { Succeed, Fail, FailAStatement, LeaveItFailed };

// Inserts a row first in every case, so the caller can tell a commit from a roll-back by counting.
// Failures come back as the result: the given error for Fail, the server's error for
// FailAStatement. Succeed and LeaveItFailed both return 7, and only the state of the transaction
// differs between them.
awaitable<base::Result<std::int64_t>> insertThen(const Context& ctx, pg::Tx& tx, Ending ending,
                                                 const base::Error& failure) {
  if (auto r = co_await tx.Exec(ctx, kInsertServer, "one", "h"); !r)
    co_return base::Fail(r.error());
  switch (ending) {
    case Ending::Succeed:
      break;
    case Ending::Fail:
      co_return base::Fail(failure);
    case Ending::FailAStatement:
      // Division by zero fails in the server with 22012, and the error is handed on as the steps'
      // own result.
      if (auto r = co_await tx.Exec(ctx, "SELECT 1/0"); !r) co_return base::Fail(r.error());
      break;
    case Ending::LeaveItFailed:
      // The steps ignore a failed statement: the commit then finds the transaction failed.
      (void)co_await tx.Exec(ctx, "SELECT 1/0");
      break;
  }
  // Nothing else in these tests produces 7, so seeing it at the caller shows that the value
  // travelled through RunTx.
  co_return 7;
}

TEST_F(Transactions, RunTxCommitsTheStepsOrRollsThemBack) {
  // Made once and shared by the steps and the check, which looks for this very error with
  // base::Is.
  const base::Error failure("the steps said no");
  struct Case {
    const char* Name;
    Ending End;
    // Rows expected in game_servers afterwards: 1 if the insert was committed, 0 if it was rolled
    // back.
    std::int64_t Stored;
    // The failure expected, or none.
    std::function<bool(const base::Error&)> Expected;
  };
  std::vector<Case> cases = {
      {"success", Ending::Succeed, 1, nullptr},
      {"the steps fail", Ending::Fail, 0,
       [&](const base::Error& e) { return base::Is(e, failure); }},
      {"a statement fails", Ending::FailAStatement, 0,
       [](const base::Error& e) { return pg::SqlState(e) == "22012"; }},
      {"the commit fails", Ending::LeaveItFailed, 0,
       [](const base::Error& e) { return base::Is(e, pg::ErrTxRolledBack); }},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, not once per case, so the row committed by the success
    // case has to be removed here.
    ClearTables();
    // With one connection at most, a transaction that RunTx left open would keep the queries after
    // it from getting a connection.
    WithPool(DbUrlWith("pool_max_conns", "1"), [&](pg::Pool& pool) -> awaitable<void> {
      auto ctx = Context::Background();
      // Taken before RunTx, to be compared with the pid afterwards. A connection closed and opened
      // again would show a different one.
      int pid = co_await backendPid(pool);
      // A plain function that returns insertThen's awaitable. The context, the case and the error
      // are passed by reference, so they must outlive the co_await on RunTx, as they do here.
      auto steps = [&](pg::Tx& tx) { return insertThen(ctx, tx, c.End, failure); };
      auto r = co_await pool.RunTx(ctx, std::move(steps));
      // An empty std::function compares equal to nullptr, which marks the case that should
      // succeed.
      if (c.Expected == nullptr) {
        // The text after << is evaluated only if the check fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(r.has_value()) << c.Name << ": " << r.error().Text();
        if (r) {
          EXPECT_EQ(*r, 7) << c.Name;  // the steps' own result comes through
        }
      } else {
        EXPECT_FALSE(r.has_value()) << c.Name;
        if (!r) {
          EXPECT_TRUE(c.Expected(r.error())) << c.Name << ": " << r.error().Text();
        }
      }
      // Over on every way out: the connection is back, outside any transaction, and kept.
      EXPECT_EQ(pool.Stats().Borrowed, 0) << c.Name;
      EXPECT_EQ(co_await countOf(pool, "game_servers"), c.Stored) << c.Name;
      EXPECT_EQ(co_await backendPid(pool), pid) << c.Name;
    });
  }
}

TEST_F(Transactions, RunTxReturnsAFailedBeginWithoutRunningTheSteps) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::WithCancel();
    // Cancelled before RunTx is called, so Begin itself must fail and there is no transaction to
    // give to the steps.
    ctx.Cancel();
    bool ran = false;
    // These steps return no value, unlike those of the test above, so RunTx is used here with
    // Result<void> as well.
    auto steps = [&](pg::Tx&) -> awaitable<base::Result<void>> {
      ran = true;
      co_return base::Result<void>{};
    };
    auto r = co_await pool.RunTx(ctx, std::move(steps));
    CO_REQUIRE(!r);
    EXPECT_TRUE(base::Is(r.error(), pg::ErrCanceled));
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.Stats().Borrowed, 0);
  });
}

// Steps for BeginIf: insert a server, then keep the transaction or not, or fail.
awaitable<base::Result<bool>> insertAndKeep(const Context& ctx, pg::Tx& tx, int outcome) {
  // The insert comes before the outcome is looked at, so a transaction that is not kept has
  // something to undo.
  if (auto r = co_await tx.Exec(ctx, kInsertServer, "kept", "h"); !r)
    co_return base::Fail(r.error());
  // Below zero the steps fail, zero returns false (do not keep) and above zero returns true
  // (keep). The test passes -1, 0 and 1.
  if (outcome < 0) co_return base::Fail("refused");
  co_return outcome > 0;
}

TEST_F(Transactions, BeginIfHandsOverTheOpenTransactionOnlyWhenTheStepsSaySo) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    for (int outcome : {0, -1}) {
      auto steps = [&](pg::Tx& tx) { return insertAndKeep(ctx, tx, outcome); };
      auto tx = co_await pool.BeginIf(ctx, std::move(steps));
      if (outcome == 0) {
        // Two layers: the outer result says whether the steps failed, the optional inside whether
        // a transaction was kept. Declining with 0 is therefore a success with an empty optional,
        // while -1 is an error.
        CO_REQUIRE_OK(tx);
        EXPECT_FALSE(tx->has_value());
      } else {
        CO_REQUIRE(!tx);
        EXPECT_EQ(tx.error().Text(), "refused");
      }
      // Rolled back before BeginIf returned, not later in the background.
      EXPECT_EQ(pool.Stats().Borrowed, 0) << outcome;
      EXPECT_EQ(co_await countOf(pool, "game_servers"), 0) << outcome;
    }

    auto steps = [&](pg::Tx& tx) { return insertAndKeep(ctx, tx, 1); };
    auto kept = co_await pool.BeginIf(ctx, std::move(steps));
    CO_REQUIRE_OK(kept);
    CO_REQUIRE(kept->has_value());
    // The kept transaction still holds its connection, so the count on the next line has to run on
    // a second one.
    EXPECT_EQ(pool.Stats().Borrowed, 1);
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 0);  // still open, not yet committed
    CO_REQUIRE_OK(co_await (*kept)->Commit(ctx));
    EXPECT_EQ(co_await countOf(pool, "game_servers"), 1);
    EXPECT_EQ(pool.Stats().Borrowed, 0);
  });
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override { ClearTables(); }
};

// One expected row of modpack_files, kept on the client to be compared with what the server
// returns.
struct File {
  std::string Path, Hash;
  std::int64_t Size;
  std::string Url;
};

TEST_F(Copy, ThousandsOfRowsInOneTransaction) {
  std::vector<File> files;
  for (int i = 0; i < 5000; ++i) {
    // Room for 40 hex digits and the terminating NUL.
    char hash[41];
    // The int is converted to unsigned, so the product wraps modulo 2^32 without undefined
    // behaviour: i = 2 gives 5308871522 - 4294967296 = 1013904226. The multiplier is odd, so
    // different values of i give different hashes.
    std::snprintf(hash, sizeof hash, "%040x", i * 2654435761u);
    // The path carries a two-byte UTF-8 letter, both kinds of quote, a backslash and a tab, which
    // would upset careless quoting or text-format COPY. The size starts at 2^33 = 8589934592, so
    // even row 0 does not fit in 32 bits. Every third URL is empty, to check that an empty text is
    // not turned into NULL.
    files.push_back({fmt::format("mods/{:05}-\xC3\xBC'\"\\\t.jar", i), hash,
                     std::int64_t{i} * 1'000'003 + (std::int64_t{1} << 33),
                     i % 3 == 0 ? "" : fmt::format("https://cdn.example/{}", i)});
  }
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto tx = co_await pool.Begin(ctx);
    CO_REQUIRE_OK(tx);
    auto idRow = co_await tx->QueryRow(
        ctx,
        "INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ($1, $2, $3) "
        "RETURNING id",
        "pack", "Pack", "1.20.1");
    CO_REQUIRE_OK(idRow);
    std::int64_t id = 0;
    CO_REQUIRE_OK(idRow->Scan(id));
    // Add takes its values in the order of these columns.
    pg::CopyRows rows({"modpack_id", "relative_path", "file_hash", "file_size", "download_url"});
    rows.Reserve(files.size());
    for (const auto& f : files) rows.Add(id, f.Path, f.Hash, f.Size, f.Url);
    auto copied = co_await tx->CopyFrom(ctx, "modpack_files", rows);
    CO_REQUIRE_OK(copied);
    EXPECT_EQ(*copied, 5000);
    // The copy belongs to the transaction, so other connections must not see its rows before the
    // commit.
    EXPECT_EQ(co_await countOf(pool, "modpack_files"), 0);
    CO_REQUIRE_OK(co_await tx->Commit(ctx));

    // Reading by id is expected to return the rows in the order they were copied, which lets the
    // loop below compare them with files one by one.
    auto back = co_await pool.Query(
        ctx,
        "SELECT modpack_id, relative_path, file_hash, file_size, download_url FROM modpack_files "
        "ORDER BY id");
    CO_REQUIRE_OK(back);
    CO_REQUIRE(back->Size() == 5000);
    for (const auto& f : files) {
      CO_REQUIRE(back->Next());
      std::int64_t modpack = 0, size = 0;
      std::string path, hash, url;
      CO_REQUIRE_OK(back->Scan(modpack, path, hash, size, url));
      EXPECT_EQ(modpack, id);
      EXPECT_EQ(path, f.Path);
      EXPECT_EQ(hash, f.Hash);
      EXPECT_EQ(size, f.Size);
      EXPECT_EQ(url, f.Url);
    }
    // Counts NULLs and empty texts together. Rows 0, 3, 6 up to 4998 were given an empty URL,
    // which makes 4998 / 3 + 1 = 1667.
    auto nulls = co_await pool.QueryRow(
        ctx, "SELECT count(*) FROM modpack_files WHERE download_url IS NULL OR download_url = ''");
    CO_REQUIRE_OK(nulls);
    std::int64_t empty = 0;
    CO_REQUIRE_OK(nulls->Scan(empty));
    EXPECT_EQ(empty, 1667);  // the empty texts, none of them NULL
  });
}

TEST_F(Copy, NullsAndOtherTypes) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto polled = base::Timestamp::Local(1700000000, 250000000);
    pg::CopyRows rows({"name", "address", "is_enabled", "last_polled_at", "player_count", "motd"});
    rows.Add("alpha", "a.example", true, polled, 12, std::optional<std::string>("motd"));
    // Three ways to write NULL: std::nullopt, an empty optional of a concrete type, and nullptr.
    rows.Add("beta", "b.example", false, std::nullopt, std::optional<int>(), nullptr);
    auto copied = co_await pool.CopyFrom(ctx, "game_servers", rows);
    CO_REQUIRE_OK(copied);
    EXPECT_EQ(*copied, 2);
    auto back = co_await pool.Query(
        ctx,
        "SELECT name, is_enabled, last_polled_at, player_count, motd FROM game_servers ORDER BY "
        "name");
    CO_REQUIRE_OK(back);
    CO_REQUIRE(back->Next());
    std::string name;
    bool enabled = false;
    // The same variables receive both rows. The second Scan must therefore empty the optionals
    // that the first one filled, or the last check would still see alpha's values.
    std::optional<base::Timestamp> at;
    std::optional<std::int64_t> players;
    std::optional<std::string> motd;
    CO_REQUIRE_OK(back->Scan(name, enabled, at, players, motd));
    EXPECT_EQ(name, "alpha");
    EXPECT_TRUE(enabled);
    EXPECT_EQ(at, polled);
    EXPECT_EQ(players, 12);
    EXPECT_EQ(motd, "motd");
    CO_REQUIRE(back->Next());
    CO_REQUIRE_OK(back->Scan(name, enabled, at, players, motd));
    EXPECT_EQ(name, "beta");
    EXPECT_FALSE(enabled || at || players || motd);
  });
}

TEST_F(Copy, AFailedCopyLeavesNoTrace) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto tx = co_await pool.Begin(ctx);
    CO_REQUIRE_OK(tx);
    // One argument fills all three columns. The row goes in before the copy so that the roll-back
    // has earlier work to undo too.
    CO_REQUIRE_OK(co_await tx->Exec(
        ctx, "INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ($1, $1, $1)",
        "pack"));
    pg::CopyRows rows({"modpack_id", "relative_path", "file_hash", "file_size"});
    // No modpack is expected to have the id 999, so the rows are well formed for the client and it
    // is the server that refuses them, on the foreign key.
    for (int i = 0; i < 3000; ++i) rows.Add(std::int64_t{999}, fmt::format("f{}", i), "h", i);
    auto copied = co_await tx->CopyFrom(ctx, "modpack_files", rows);
    CO_REQUIRE(!copied);
    EXPECT_EQ(pg::SqlState(copied.error()), pg::ForeignKeyViolation);
    EXPECT_TRUE(copied.error().Text().starts_with(
        "ERROR: insert or update on table \"modpack_files\" violates foreign key constraint"))
        << copied.error().Text();
    CO_REQUIRE_OK(co_await tx->Rollback(ctx));
    EXPECT_EQ(co_await countOf(pool, "modpacks"), 0);
    EXPECT_EQ(co_await countOf(pool, "modpack_files"), 0);
  });
}

TEST_F(Copy, RowsTheClientCannotEncodeAreRefusedBeforeTheCommit) {
  WithPool(DbUrlWith("pool_max_conns", "1"), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    CO_REQUIRE_OK(co_await pool.Exec(
        ctx, "INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ($1, $1, $1)",
        "pack"));
    // Shared by three row sets below. Its length, 4, is the field count named in the first error
    // message.
    const std::string_view cols[] = {"modpack_id", "relative_path", "file_hash", "file_size"};
    pg::CopyRows wrongWidth(cols);
    // A correct row comes first, so the bad one is met when there is already valid data to send.
    // That row must not remain in the table either.
    wrongWidth.Add(1, "a", "h", 1);
    wrongWidth.Add(1, "b", "h");
    auto r1 = co_await pool.CopyFrom(ctx, "modpack_files", wrongWidth);
    CO_REQUIRE(!r1);
    EXPECT_EQ(r1.error().Text(), "every COPY row must have 4 fields");

    pg::CopyRows wrongType(cols);
    wrongType.Add(1, "a", "h", 1);
    // The message counts rows and fields from 1: this is the second row, and the text stands in
    // the fourth field, where file_size is a bigint.
    wrongType.Add(1, "b", "h", "not a number");
    auto r2 = co_await pool.CopyFrom(ctx, "modpack_files", wrongType);
    CO_REQUIRE(!r2);
    EXPECT_EQ(r2.error().Text(), "COPY row 2 field 4: cannot encode a text as bigint");

    // The row has as many values as there are columns, so only the name is wrong. 42703 is
    // PostgreSQL's code for an undefined column, so this refusal comes from the server.
    pg::CopyRows unknownColumn({"nope"});
    unknownColumn.Add(1);
    auto r3 = co_await pool.CopyFrom(ctx, "modpack_files", unknownColumn);
    CO_REQUIRE(!r3);
    EXPECT_EQ(pg::SqlState(r3.error()), "42703");

    EXPECT_EQ(co_await countOf(pool, "modpack_files"), 0);
    // A row set without rows is no error: the copy succeeds and reports 0.
    pg::CopyRows none(cols);
    auto r4 = co_await pool.CopyFrom(ctx, "modpack_files", none);
    CO_REQUIRE_OK(r4);
    EXPECT_EQ(*r4, 0);
    EXPECT_EQ(pool.Stats().Total, 1);  // the one connection lived through all of it
  });
}

TEST_F(Copy, NamesTravelAsQuotedIdentifiers) {
  // Removes what an interrupted earlier run may have left, since the CREATE below would fail on an
  // existing table.
  Sql("DROP TABLE IF EXISTS \"odd \"\"name\"\"\"");
  // Inside a quoted identifier a doubled quote stands for one, so the table's name is: odd "name".
  // The columns hold a space and a reserved word with a capital letter, and neither would work
  // unquoted.
  Sql("CREATE TABLE \"odd \"\"name\"\"\" (\"a col\" integer, \"Select\" text)");
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    pg::CopyRows rows({"a col", "Select"});
    rows.Add(1, "x");
    // The name is given raw, without the doubling used in the SQL above. CopyFrom has to quote it,
    // and the column names, itself.
    auto copied = co_await pool.CopyFrom(ctx, "odd \"name\"", rows);
    CO_REQUIRE_OK(copied);
    EXPECT_EQ(*copied, 1);
    auto back =
        co_await pool.QueryRow(ctx, "SELECT \"a col\", \"Select\" FROM \"odd \"\"name\"\"\"");
    CO_REQUIRE_OK(back);
    int a = 0;
    std::string s;
    CO_REQUIRE_OK(back->Scan(a, s));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(s, "x");
  });
  Sql("DROP TABLE \"odd \"\"name\"\"\"");
}

}  // namespace
}  // namespace pgtest
