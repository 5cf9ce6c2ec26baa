/*
 * Exercises pg::Pool against a real PostgreSQL server: sharing and queueing, cancellation,
 * replacement of dead or expired connections, and closing. Most tests run a coroutine through
 * WithPool and start rival tasks with All. Eventually polls a condition, usually the Waiting count
 * or pg_stat_activity, so that steps follow one another by observed state and not by fixed delays.
 * Backend process ids tell whether a connection was kept or replaced. Where the pool under test
 * has a single connection that is busy or killed, a second pool named admin does the watching.
 */
#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <set>
#include <thread>

#include "fixture.h"

namespace pgtest {
namespace {

using base::Context;

// Identifies the connection a statement ran on, so two equal results mean it was reused. A failure
// is recorded and gives 0, which is why callers also compare with 0. ADD_FAILURE is used because
// the ASSERT macros contain a plain return, which a coroutine may not have.
awaitable<int> backendPid(pg::Pool& pool) {
  auto r = co_await pool.QueryRow(Context::Background(), "SELECT pg_backend_pid()");
  int pid = 0;
  if (!r) ADD_FAILURE() << "reading the backend pid: " << r.error().Text();
  if (r && !r->Scan(pid)) ADD_FAILURE() << "reading the backend pid";
  co_return pid;
}

// Admin statements from a second pool, to watch and disturb the pool under test.
awaitable<std::int64_t> countBackends(pg::Pool& admin, const char* where, int pid) {
  // The where text is either empty or begins with AND. A pid occurs at most once in the view, so
  // the count is 0 or 1, and -1 stands for a failed read that no caller can take for an answer.
  auto r = co_await admin.QueryRow(
      Context::Background(),
      std::string("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 ") + where, pid);
  std::int64_t n = -1;
  if (!r || !r->Scan(n)) ADD_FAILURE() << "watching pg_stat_activity";
  co_return n;
}

TEST(Pool, ManyBorrowersShareFewConnections) {
  WithPool(DbUrlWith("pool_max_conns", "3"), [&](pg::Pool& pool) -> awaitable<void> {
    std::mutex m;
    std::set<int> pids;
    std::atomic<int> ok{0}, maxTotal{0};
    std::vector<std::function<awaitable<void>()>> tasks;
    // Fifty tasks compete for three connections, and the short pg_sleep keeps each one busy long
    // enough for the tasks to overlap.
    for (int i = 0; i < 50; ++i) {
      tasks.push_back([&, i]() -> awaitable<void> {
        auto r = co_await pool.QueryRow(
            Context::Background(), "SELECT pg_backend_pid(), $1::integer FROM pg_sleep(0.002)", i);
        int total = pool.Stats().Total;
        // Keeps the highest total seen. When the exchange fails, seen is reloaded with the stored
        // value, so the loop ends as soon as another task has recorded an equal or higher one.
        for (int seen = maxTotal; total > seen && !maxTotal.compare_exchange_weak(seen, total);) {
        }
        CO_REQUIRE_OK(r);
        int pid = 0, echo = -1;
        CO_REQUIRE_OK(r->Scan(pid, echo));
        EXPECT_EQ(echo, i);
        // Taken after the last co_await, so the lock is not held while the coroutine is suspended.
        std::lock_guard lock(m);
        pids.insert(pid);
        ++ok;
      });
    }
    co_await All(std::move(tasks));
    EXPECT_EQ(ok, 50);
    // More than three pids would mean that connections were being replaced instead of reused.
    EXPECT_LE(pids.size(), 3u);
    EXPECT_LE(maxTotal.load(), 3);
    auto s = pool.Stats();
    EXPECT_EQ(s.MaxConns, 3);
    EXPECT_EQ(s.Waiting, 0);
    EXPECT_EQ(s.Borrowed, 0);
    // With all tasks finished nothing is borrowed, so every open connection must be idle.
    EXPECT_EQ(s.Idle, s.Total);
  });
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
  WithPool(
      DbUrlWith("pool_max_conns", "1"),
      [&](pg::Pool& pool) -> awaitable<void> {
        auto ctx = Context::Background();
        auto tx = co_await pool.Begin(ctx);  // holds the only connection
        CO_REQUIRE_OK(tx);
        std::vector<int> order;
        std::vector<std::function<awaitable<void>()>> tasks;
        for (int i = 0; i < 5; ++i) {
          tasks.push_back([&, i]() -> awaitable<void> {
            // Each waits its turn in spawn order before the transaction ends.
            co_await Eventually([&]() -> awaitable<bool> { co_return pool.Stats().Waiting == i; });
            // Task 2, for example, gets here once tasks 0 and 1 are waiting, and so becomes third
            // in line.
            auto r = co_await pool.QueryRow(ctx, "SELECT $1::integer", i);
            CO_REQUIRE_OK(r);
            order.push_back(i);
          });
        }
        // Frees the connection only when all five are in line. An earlier commit would let some
        // tasks run without having queued.
        tasks.push_back([&]() -> awaitable<void> {
          co_await Eventually([&]() -> awaitable<bool> { co_return pool.Stats().Waiting == 5; });
          CO_REQUIRE_OK(co_await tx->Commit(ctx));
        });
        co_await All(std::move(tasks));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
      },
      1);
}

// Single-threaded contexts, each run by a thread of its own, like the server's HTTP threads.
class Contexts {
 public:
  // The guard has to exist before its thread starts, or run() would find no work and return at
  // once. Each context lives on the heap because threads and guards refer to it while the vector
  // grows.
  explicit Contexts(int n) {
    for (int i = 0; i < n; ++i) {
      auto& io = *ios_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(io.get_executor());
      threads_.emplace_back([&io] { io.run(); });
    }
  }
  ~Contexts() {
    // Without the guards, run() returns once the remaining work is done. The threads can then be
    // joined before the contexts they use are destroyed.
    guards_.clear();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& operator[](int i) { return *ios_[i]; }

 private:
  // Declared first and so destroyed last, after the guards and threads that refer to the contexts.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// From the test's own thread, which may block.
template <class Cond>
void awaitCondition(Cond cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Pool, AHandedBackConnectionPrefersItsOwnContextAFewTimes) {
  Contexts io(3);  // the pool's own, A and B
  auto pool = pg::Pool::Create(io[0].get_executor(), DbUrlWith("pool_max_conns", "1"));
  ASSERT_TRUE(pool);
  auto& p = **pool;
  auto ctx = Context::Background();
  std::atomic<bool> held{false}, letGo{false};
  auto holder = [&]() -> awaitable<void> {
    auto tx = co_await p.Begin(ctx);
    CO_REQUIRE_OK(tx);
    // Numbers the statements in the order the one connection runs them.
    CO_REQUIRE_OK(co_await tx->Exec(ctx, "CREATE TEMP SEQUENCE handed_over"));
    held = true;
    co_await Eventually([&]() -> awaitable<bool> { co_return letGo.load(); });
    CO_REQUIRE_OK(co_await tx->Commit(ctx));
  };
  // Written on the context threads and read here after get() on the matching future, which makes
  // the values visible to this thread.
  std::int64_t a1 = 0, a2 = 0, b1 = 0;
  auto turn = [&](std::int64_t& out) -> awaitable<void> {
    // A temporary sequence belongs to the session that created it, so this succeeds only on the
    // connection the holder had, and only after its transaction has committed.
    auto r = co_await p.QueryRow(ctx, "SELECT nextval('handed_over')");
    CO_REQUIRE_OK(r);
    CO_REQUIRE_OK(r->Scan(out));
  };
  auto heldDone = asio::co_spawn(io[1], holder(), asio::use_future);
  awaitCondition([&] { return held.load(); });
  // In line: B1 first, then A1 and A2 on the holder's context.
  auto b1Done = asio::co_spawn(io[2], turn(b1), asio::use_future);
  // Each spawn waits until the one before it is counted as waiting. Without this, tasks on
  // different threads could join the line in any order.
  awaitCondition([&] { return p.Stats().Waiting == 1; });
  auto a1Done = asio::co_spawn(io[1], turn(a1), asio::use_future);
  awaitCondition([&] { return p.Stats().Waiting == 2; });
  auto a2Done = asio::co_spawn(io[1], turn(a2), asio::use_future);
  awaitCondition([&] { return p.Stats().Waiting == 3; });
  // All three are in line now, so the commit has to choose among them.
  letGo = true;
  heldDone.get();
  a1Done.get();
  a2Done.get();
  b1Done.get();
  // Handed back on A, the connection goes to A1 although B1 came first; B1, passed over as often
  // as the pool has connections, gets it next, and B then hands it to A2, first in line.
  EXPECT_EQ(a1, 1);
  EXPECT_EQ(b1, 2);
  EXPECT_EQ(a2, 3);
  EXPECT_EQ(p.Stats().Total, 1);
  // Closes the pool while its context still runs; the Contexts destructor stops the threads
  // afterwards.
  asio::co_spawn(io[0], p.Close(), asio::use_future).get();
}

// A connection handed over on the thread that hands it back runs the next statement there at
// once; a long line of statements that fail as soon as they start must not pile up on the stack.
TEST(Pool, ALongLineOfStatementsThatFailAtOnce) {
  WithPool(
      DbUrlWith("pool_max_conns", "1"),
      [&](pg::Pool& pool) -> awaitable<void> {
        auto ctx = Context::Background();
        auto tx = co_await pool.Begin(ctx);
        CO_REQUIRE_OK(tx);
        // Prepared on the one connection, so that a call with too few values fails unsent.
        CO_REQUIRE_OK(co_await tx->QueryRow(ctx, "SELECT $1::integer", 1));
        constexpr int kFailing = 20000;
        std::atomic<int> failed{0}, ok{0};
        std::vector<std::function<awaitable<void>()>> tasks;
        for (int i = 0; i < kFailing; ++i) {
          tasks.push_back([&]() -> awaitable<void> {
            // The statement takes one parameter and gets none, so the call fails on the client
            // without a round trip. Each task thus gives the connection back almost as soon as it
            // receives it.
            auto r = co_await pool.QueryRow(ctx, "SELECT $1::integer");
            if (!r && r.error().Text() == "the statement has 1 parameters but 0 values were given")
              ++failed;
          });
        }
        tasks.push_back([&]() -> awaitable<void> {
          co_await Eventually(
              [&]() -> awaitable<bool> { co_return pool.Stats().Waiting == kFailing; });
          // Queued behind all 20000 failing calls, this shows that the line still moves and the
          // connection still works after them.
          auto r = co_await pool.QueryRow(ctx, "SELECT $1::integer", 7);
          CO_REQUIRE_OK(r);
          int v = 0;
          CO_REQUIRE_OK(r->Scan(v));
          EXPECT_EQ(v, 7);
          ++ok;
        });
        tasks.push_back([&]() -> awaitable<void> {
          co_await Eventually(
              [&]() -> awaitable<bool> { co_return pool.Stats().Waiting == kFailing + 1; });
          // Waits for 20001 borrowers, the failing ones and the good one, so that the whole line
          // is released by a single commit.
          CO_REQUIRE_OK(co_await tx->Commit(ctx));
        });
        co_await All(std::move(tasks));
        EXPECT_EQ(failed, kFailing);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(pool.Stats().Total, 1);
      },
      1);
}

TEST(Pool, ATerminatedBackendIsReplaced) {
  WithPool(DbUrl(), [&](pg::Pool& admin) -> awaitable<void> {
    auto pool =
        pg::Pool::Create(co_await asio::this_coro::executor, DbUrlWith("pool_max_conns", "1"));
    CO_REQUIRE_OK(pool);
    auto& p = **pool;
    int before = co_await backendPid(p);
    // Sent through admin, so the victim is idle in its pool when it dies.
    auto killed =
        co_await admin.QueryRow(Context::Background(), "SELECT pg_terminate_backend($1)", before);
    CO_REQUIRE_OK(killed);
    // pg_terminate_backend only sends a signal. Until the backend has left the view, the next
    // statement could still reach it.
    co_await Eventually(
        [&]() -> awaitable<bool> { co_return co_await countBackends(admin, "", before) == 0; });
    // The idle connection died: the next statement runs on a new one.
    int after = co_await backendPid(p);
    // A failed read gives 0, which would also differ from before, so it has to be ruled out
    // separately.
    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
    // The dead connection must no longer be counted, or it would fill the only slot.
    EXPECT_EQ(p.Stats().Total, 1);

    // A connection that dies during a statement fails that statement only.
    auto self =
        co_await p.Exec(Context::Background(), "SELECT pg_terminate_backend(pg_backend_pid())");
    CO_REQUIRE(!self);
    EXPECT_NE(self.error().Text().find("terminating connection due to administrator command"),
              std::string::npos)
        << self.error().Text();
    // The pool recovers without help: the next statement gets a third backend.
    int third = co_await backendPid(p);
    EXPECT_NE(third, 0);
    EXPECT_NE(third, after);
    EXPECT_EQ(p.Stats().Total, 1);
    co_await p.Close();
  });
}

TEST(Pool, CancellingTheContextCancelsTheStatement) {
  WithPool(DbUrl(), [&](pg::Pool& admin) -> awaitable<void> {
    auto pool =
        pg::Pool::Create(co_await asio::this_coro::executor, DbUrlWith("pool_max_conns", "1"));
    CO_REQUIRE_OK(pool);
    auto& p = **pool;
    int pid = co_await backendPid(p);
    auto ctx = Context::WithCancel();
    // Starts as an error of another kind, so a task that did not run cannot pass for a cancelled
    // one.
    base::Result<pg::Row> slept = base::Fail("not run");
    std::vector<std::function<awaitable<void>()>> tasks = {
        [&]() -> awaitable<void> { slept = co_await p.QueryRow(ctx, "SELECT pg_sleep(60)"); },
        [&]() -> awaitable<void> {
          // Cancel only once the server is running the statement.
          co_await Eventually([&]() -> awaitable<bool> {
            co_return co_await countBackends(
                admin, "AND state = 'active' AND query = 'SELECT pg_sleep(60)'", pid) == 1;
          });
          ctx.Cancel();
        },
    };
    co_await All(std::move(tasks));
    CO_REQUIRE(!slept);
    EXPECT_TRUE(base::Is(slept.error(), pg::ErrCanceled)) << slept.error().Text();
    EXPECT_EQ(slept.error().Text(), "context canceled");
    // The same connection carries on.
    EXPECT_EQ(co_await backendPid(p), pid);
    // Idle on the server side as well, so the sixty-second sleep has really ended.
    EXPECT_EQ(co_await countBackends(admin, "AND state = 'idle'", pid), 1);

    // An already cancelled context fails at once.
    auto late = co_await p.Exec(ctx, "SELECT 1");
    CO_REQUIRE(!late);
    EXPECT_TRUE(base::Is(late.error(), pg::ErrCanceled));
    co_await p.Close();
  });
}

// Statements that sleep inside the server until cancelled, one per way a statement goes out:
// extended protocol (a row trigger), COPY (the same trigger, fired per copied row) and simple
// protocol (COMMIT, through a deferred constraint trigger).
void makeSleepyTables() {
  Sql("CREATE OR REPLACE FUNCTION sleep_a_minute() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$");
  // Clears what an interrupted earlier run may have left behind.
  Sql("DROP TABLE IF EXISTS sleepy, sleepy_at_commit");
  Sql("CREATE TABLE sleepy (v integer)");
  Sql("CREATE TRIGGER sleepy_insert BEFORE INSERT ON sleepy FOR EACH ROW "
      "EXECUTE FUNCTION sleep_a_minute()");
  Sql("CREATE TABLE sleepy_at_commit (v integer)");
  // Being deferred, the trigger fires at COMMIT and not at the INSERT. The INSERT returns at once
  // and the sleep falls inside the commit.
  Sql("CREATE CONSTRAINT TRIGGER sleepy_commit AFTER INSERT ON sleepy_at_commit "
      "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION sleep_a_minute()");
}

TEST(Pool, CancellingTheContextCancelsEveryKindOfStatement) {
  makeSleepyTables();
  struct Case {
    const char* Name;
    // Runs the statement that sleeps, with ctx.
    std::function<awaitable<base::Result<void>>(pg::Pool&, const Context&)> Run;
  };
  std::vector<Case> cases = {
      {"statement",
       [](pg::Pool& p, const Context& ctx) -> awaitable<base::Result<void>> {
         auto r = co_await p.Exec(ctx, "INSERT INTO sleepy VALUES ($1)", 1);
         if (!r) co_return base::Fail(r.error());
         co_return base::Result<void>{};
       }},
      {"copy",
       [](pg::Pool& p, const Context& ctx) -> awaitable<base::Result<void>> {
         pg::CopyRows rows({"v"});
         rows.Add(1);
         auto r = co_await p.CopyFrom(ctx, "sleepy", rows);
         if (!r) co_return base::Fail(r.error());
         co_return base::Result<void>{};
       }},
      {"commit",
       [](pg::Pool& p, const Context& ctx) -> awaitable<base::Result<void>> {
         auto tx = co_await p.Begin(ctx);
         if (!tx) co_return base::Fail(tx.error());
         if (auto r = co_await tx->Exec(ctx, "INSERT INTO sleepy_at_commit VALUES (1)"); !r)
           co_return base::Fail(r.error());
         co_return co_await tx->Commit(ctx);
       }},
  };
  // Every case gets new pools and a new context, so a cancelled context does not carry over to the
  // next one.
  for (const auto& c : cases) {
    WithPool(DbUrl(), [&](pg::Pool& admin) -> awaitable<void> {
      auto pool =
          pg::Pool::Create(co_await asio::this_coro::executor, DbUrlWith("pool_max_conns", "1"));
      CO_REQUIRE_OK(pool);
      auto& p = **pool;
      int pid = co_await backendPid(p);
      auto ctx = Context::WithCancel();
      base::Result<void> ran = base::Fail("not run");
      std::vector<std::function<awaitable<void>()>> tasks = {
          [&]() -> awaitable<void> { ran = co_await c.Run(p, ctx); },
          [&]() -> awaitable<void> {
            // Watches the wait event because the query text differs between the cases, while all
            // of them end up in pg_sleep.
            co_await Eventually([&]() -> awaitable<bool> {
              co_return co_await countBackends(
                  admin, "AND state = 'active' AND wait_event = 'PgSleep'", pid) == 1;
            });
            ctx.Cancel();
          },
      };
      co_await All(std::move(tasks));
      EXPECT_FALSE(ran.has_value()) << c.Name;
      if (!ran) {
        EXPECT_TRUE(base::Is(ran.error(), pg::ErrCanceled)) << c.Name << ": " << ran.error().Text();
      }
      // Nothing was stored, and the same connection carries on.
      auto stored = co_await p.QueryRow(
          Context::Background(),
          "SELECT (SELECT count(*) FROM sleepy) + (SELECT count(*) FROM sleepy_at_commit)");
      CO_REQUIRE_OK(stored);
      std::int64_t n = -1;
      CO_REQUIRE_OK(stored->Scan(n));
      // The sum covers both tables, so for the commit case it also proves that the cancelled
      // COMMIT stored nothing.
      EXPECT_EQ(n, 0) << c.Name;
      EXPECT_EQ(co_await backendPid(p), pid) << c.Name;
      EXPECT_EQ(p.Stats().Total, 1) << c.Name;
      co_await p.Close();
    });
  }
  // Tables go first, because their triggers depend on the function and PostgreSQL would refuse to
  // drop it.
  Sql("DROP TABLE sleepy, sleepy_at_commit");
  Sql("DROP FUNCTION sleep_a_minute()");
}

TEST(Pool, AConnectionUnfitForTheNextBorrowerIsClosed) {
  WithPool(DbUrlWith("pool_max_conns", "1"), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    int before = co_await backendPid(pool);
    // A statement that leaves its connection inside a transaction: the handle closes it rather
    // than handing a transaction to the next borrower.
    CO_REQUIRE_OK(co_await pool.Exec(ctx, "BEGIN"));
    // With one connection allowed, a kept one would have to be used again here, so a new pid
    // proves it was closed.
    int after = co_await backendPid(pool);
    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
    auto s = pool.Stats();
    EXPECT_EQ(s.Total, 1);
    EXPECT_EQ(s.Borrowed, 0);
  });
}

TEST(Pool, CancellingAWaitingBorrower) {
  WithPool(DbUrlWith("pool_max_conns", "1"), [&](pg::Pool& pool) -> awaitable<void> {
    // Holds the only connection, so the Exec below has to wait in line.
    auto tx = co_await pool.Begin(Context::Background());
    CO_REQUIRE_OK(tx);
    auto ctx = Context::WithCancel();
    base::Result<pg::CommandTag> waited = base::Fail("not run");
    std::vector<std::function<awaitable<void>()>> tasks = {
        [&]() -> awaitable<void> { waited = co_await pool.Exec(ctx, "SELECT 1"); },
        [&]() -> awaitable<void> {
          // Cancelling earlier would test a context that was already cancelled, not a borrower in
          // the queue.
          co_await Eventually([&]() -> awaitable<bool> { co_return pool.Stats().Waiting == 1; });
          ctx.Cancel();
        },
    };
    co_await All(std::move(tasks));
    CO_REQUIRE(!waited);
    EXPECT_TRUE(base::Is(waited.error(), pg::ErrCanceled));
    // The cancelled borrower must have left the line.
    EXPECT_EQ(pool.Stats().Waiting, 0);
    CO_REQUIRE_OK(co_await tx->Commit(Context::Background()));
    // If the commit had handed the connection to the cancelled borrower, it would be lost and this
    // statement would wait without end.
    CO_REQUIRE_OK(co_await pool.Exec(Context::Background(), "SELECT 1"));
  });
}

TEST(Pool, UnreachableServer) {
  // Nothing listens on port 1 of the loopback address.
  WithPool("postgresql://postgres@127.0.0.1:1/postgres?sslmode=disable&pool_max_conns=2",
           [&](pg::Pool& pool) -> awaitable<void> {
             // Building the pool succeeded although the server cannot be reached; the failure
             // appears with the first use.
             auto r = co_await pool.Ping(Context::Background());
             CO_REQUIRE(!r);
             EXPECT_NE(r.error().Text().find("Connection refused"), std::string::npos)
                 << r.error().Text();
             // Every waiting borrower learns of the failure; none is left hanging.
             std::atomic<int> failed{0};
             std::vector<std::function<awaitable<void>()>> tasks;
             // Ten borrowers with room for two connections leave at least eight without an attempt
             // of their own.
             for (int i = 0; i < 10; ++i) {
               tasks.push_back([&]() -> awaitable<void> {
                 if (!co_await pool.Exec(Context::Background(), "SELECT 1")) ++failed;
               });
             }
             co_await All(std::move(tasks));
             EXPECT_EQ(failed, 10);
             // Failed attempts must give their slots back, or two of them would use up the pool
             // for good.
             EXPECT_EQ(pool.Stats().Total, 0);
           });
}

TEST(Pool, CloseWaitsForBorrowedConnections) {
  WithPool(DbUrl(), [&](pg::Pool& pool) -> awaitable<void> {
    auto ctx = Context::Background();
    auto tx = co_await pool.Begin(ctx);
    CO_REQUIRE_OK(tx);
    CO_REQUIRE_OK(co_await pool.Exec(ctx, "SELECT 1"));  // a second, idle connection
    bool closed = false;
    std::vector<std::function<awaitable<void>()>> tasks = {
        [&]() -> awaitable<void> {
          co_await pool.Close();
          closed = true;
        },
        [&]() -> awaitable<void> {
          // Once closing, the pool refuses borrowers but the transaction goes on.
          co_await Eventually([&]() -> awaitable<bool> {
            // Succeeds and is tried again for as long as Close has not begun.
            auto r = co_await pool.Exec(ctx, "SELECT 1");
            co_return !r && base::Is(r.error(), pg::ErrPoolClosed);
          });
          // The idle connection is closed at once, which leaves the one the transaction holds.
          EXPECT_EQ(pool.Stats().Total, 1);
          EXPECT_FALSE(closed);
          CO_REQUIRE_OK(co_await tx->Exec(ctx, "SELECT 1"));
          EXPECT_FALSE(closed);
          // Gives back the last connection, which is what Close is waiting for.
          CO_REQUIRE_OK(co_await tx->Commit(ctx));
        },
    };
    co_await All(std::move(tasks));
    EXPECT_TRUE(closed);
    EXPECT_EQ(pool.Stats().Total, 0);
  });
}

// The keyword/value form of the suite's connection string.
std::string keywordForm() {
  char* err = nullptr;
  // The array ends with a null keyword, and options the URL did not set have a null value. A null
  // result skips the loop.
  PQconninfoOption* opts = PQconninfoParse(DbUrl().c_str(), &err);
  std::string out;
  for (auto* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    // Spaces around "=", quoted values and double spaces between pairs make the parser handle more
    // than the plainest form.
    out += fmt::format("{}{} = '{}'", out.empty() ? "" : "  ", o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

TEST(Pool, PoolSettingsReachThePoolAndTheRestReachesLibpq) {
  // Both forms carry one pool key and one libpq key. The server reports application_name back,
  // which proves that the rest of the string reached the connection.
  for (const std::string& s :
       {DbUrlWith("pool_max_conns", "2") + "&application_name=pg_test_app",
        keywordForm() + " pool_max_conns=2 application_name='pg_test_app'"}) {
    SCOPED_TRACE(s);
    WithPool(s, [&](pg::Pool& pool) -> awaitable<void> {
      EXPECT_EQ(pool.GetConfig().MaxConns, 2);
      std::atomic<int> maxTotal{0};
      std::vector<std::function<awaitable<void>()>> tasks;
      for (int i = 0; i < 6; ++i) {
        tasks.push_back([&]() -> awaitable<void> {
          auto r = co_await pool.QueryRow(
              Context::Background(),
              "SELECT current_setting('application_name') FROM pg_sleep(0.002)");
          int total = pool.Stats().Total;
          for (int seen = maxTotal; total > seen && !maxTotal.compare_exchange_weak(seen, total);) {
          }
          CO_REQUIRE_OK(r);
          std::string name;
          CO_REQUIRE_OK(r->Scan(name));
          EXPECT_EQ(name, "pg_test_app");
        });
      }
      co_await All(std::move(tasks));
      EXPECT_LE(maxTotal.load(), 2);
    });
  }
}

TEST(Pool, ConnectionsPastTheirLifetimeAreReplaced) {
  // A nanosecond has passed by the time any connection is handed back, so each serves one borrower
  // and is then closed. That is why the pids differ and the total ends at 0.
  WithPool(DbUrlWith("pool_max_conn_lifetime", "1ns"), [&](pg::Pool& pool) -> awaitable<void> {
    int a = co_await backendPid(pool);
    int b = co_await backendPid(pool);
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.Stats().Total, 0);
  });
}

TEST(Pool, MinimumAndIdleTime) {
  WithPool(DbUrlWith("pool_min_conns", "2"), [&](pg::Pool& pool) -> awaitable<void> {
    // Nothing has been borrowed yet, so the pool must open the minimum by itself.
    co_await Eventually([&]() -> awaitable<bool> { co_return pool.Stats().Idle == 2; });
    EXPECT_EQ(pool.Stats().Total, 2);
  });
  // Idle connections expire after 1ms and are checked every 5ms, so the total soon falls to 0. The
  // second Ping shows that an emptied pool opens a connection again.
  WithPool(DbUrlWith("pool_max_conn_idle_time", "1ms") + "&pool_health_check_period=5ms",
           [&](pg::Pool& pool) -> awaitable<void> {
             CO_REQUIRE_OK(co_await pool.Ping(Context::Background()));
             co_await Eventually([&]() -> awaitable<bool> { co_return pool.Stats().Total == 0; });
             CO_REQUIRE_OK(co_await pool.Ping(Context::Background()));
           });
}

}  // namespace
}  // namespace pgtest
