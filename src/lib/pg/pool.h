#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/config.h"
#include "lib/pg/errors.h"
#include "lib/pg/parked.h"
#include "lib/pg/rows.h"
#include "lib/pg/value.h"

// An asynchronous PostgreSQL client: a pool of libpq connections in non-blocking mode, driven by
// Asio. Statements take positional parameters ($1, $2, ...) that are bound, never spliced into
// the text; each statement is prepared once per connection and cached by its text, and results
// come back in binary.
//
// Every operation takes the caller's context first; cancelling it while a statement runs sends
// the server a cancel request, and the operation fails with ErrCanceled. Parameters and texts
// are referenced until the operation completes, which a co_await in the same expression ensures.
//
//   auto row = co_await pool->QueryRow(ctx, "SELECT id, name FROM t WHERE id = $1", id);
//   if (!row) co_return base::Fail(row.error());  // base::Is(row.error(), pg::ErrNoRows)
//   if (auto r = row->Scan(item.ID, item.Name); !r) co_return base::Fail(r.error());
//
// g++ 12 mishandles some temporaries inside a co_await expression: braced lists do not compile,
// and lambdas, aggregates and ?: results that own memory are destroyed twice. Give such
// arguments a name before the co_await (strings, optionals and plain values are fine).
namespace pg {

class Pool;
class Tx;

namespace detail {

class Conn;

// A connection borrowed from its pool. It goes back when the handle goes: kept for the next
// borrower when it is fit for one, closed when it broke or is left inside a transaction. The pool
// must outlive the handle.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(Pool& pool, std::unique_ptr<Conn> conn) noexcept;
  PooledConn(PooledConn&& other) noexcept;
  PooledConn& operator=(PooledConn&& other) noexcept;
  ~PooledConn();

  explicit operator bool() const { return conn_ != nullptr; }
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }

  // Hands the connection back now; the handle is empty afterwards.
  void Reset();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

}  // namespace detail

// The statements a pool and a transaction both run, each through its own run(): the pool on a
// connection it lends for the one statement, a transaction on its own connection.
class Statements {
 public:
  // The first row of the result, or ErrNoRows when there is none; further rows are ignored.
  template <class... A>
  boost::asio::awaitable<base::Result<Row>> QueryRow(const base::Context& ctx, std::string_view sql,
                                                     const A&... args) {
    return queryRow(ctx, sql, Values(args...));
  }
  // All rows of the result, read with Next() and Scan().
  template <class... A>
  boost::asio::awaitable<base::Result<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                   const A&... args) {
    return query(ctx, sql, Values(args...));
  }
  // A statement whose rows, if any, are not needed; its completion tag ("UPDATE 1").
  template <class... A>
  boost::asio::awaitable<base::Result<CommandTag>> Exec(const base::Context& ctx,
                                                        std::string_view sql, const A&... args) {
    return exec(ctx, sql, Values(args...));
  }

 protected:
  Statements() = default;
  ~Statements() = default;

  // Sends one statement with its parameters and waits for its result.
  virtual boost::asio::awaitable<base::Result<detail::ResultPtr>> run(const base::Context& ctx,
                                                                      std::string_view sql,
                                                                      const Values& args) = 0;

 private:
  boost::asio::awaitable<base::Result<Row>> queryRow(const base::Context& ctx, std::string_view sql,
                                                     Values args);
  boost::asio::awaitable<base::Result<Rows>> query(const base::Context& ctx, std::string_view sql,
                                                   Values args);
  boost::asio::awaitable<base::Result<CommandTag>> exec(const base::Context& ctx,
                                                        std::string_view sql, Values args);
};

struct PoolStats {
  int MaxConns = 0;
  int Total = 0;     // open connections, including those being opened
  int Opening = 0;   // connections being opened
  int Idle = 0;      // open and waiting in the pool
  int Borrowed = 0;  // handed out to a statement or a transaction
  int Waiting = 0;   // borrowers waiting for a connection
};

// Connections are opened on demand up to Config::MaxConns. A borrower that finds all of them
// busy waits in line until one is handed back. A connection that broke, or is left inside a
// transaction, is closed instead of reused, and the next borrower opens a new one. Safe for
// concurrent use by any number of tasks.
//
// The line is first come, first served among the borrowers on one context (one thread of
// HTTP connections, say). A connection handed back goes to the earliest borrower on the context
// it was used on, if there is one, and else to the first in line: its statements then stay on
// one thread, with no wake-up of another thread between them. The first in line is passed over
// that way at most MaxConns times before it gets the next connection handed back anywhere.
class Pool final : public Statements, public std::enable_shared_from_this<Pool> {
 public:
  // Fails only for a malformed connection string; connections are opened when needed. `ex` is
  // the executor (the process's io_context) for the pool's own work: opening connections,
  // health checks, background roll-backs. A statement's socket waits run on the executor of the
  // coroutine that awaits it.
  static base::Result<std::shared_ptr<Pool>> Create(boost::asio::any_io_executor ex,
                                                    std::string_view connString);
  static std::shared_ptr<Pool> Create(boost::asio::any_io_executor ex, Config config);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Writes all rows into their columns of `table` with one binary COPY FROM STDIN; table and
  // column names are sent as quoted identifiers. Returns the number of rows written.
  boost::asio::awaitable<base::Result<std::int64_t>> CopyFrom(const base::Context& ctx,
                                                              std::string_view table,
                                                              const CopyRows& rows);
  // Begins a transaction with the server's default isolation level on a connection of its own.
  boost::asio::awaitable<base::Result<Tx>> Begin(const base::Context& ctx);
  // Begins a transaction and runs `steps` on it as Tx::Run does: committed when they succeed,
  // rolled back on every other way out. A failed begin is returned as it is.
  template <class Steps>
  std::invoke_result_t<Steps&, Tx&> RunTx(const base::Context& ctx, Steps steps);
  // Begins a transaction, runs `steps` on it (a callable from Tx& to an awaitable of
  // base::Result<bool>) and hands it over still open when they yield true, for a lock that lives
  // as long as the transaction, say. When they yield false or fail, it is rolled back before this
  // returns: nullopt, or their failure.
  template <class Steps>
  boost::asio::awaitable<base::Result<std::optional<Tx>>> BeginIf(const base::Context& ctx,
                                                                  Steps steps);
  // Borrows a connection (opening one if needed) and has the server answer an empty statement.
  boost::asio::awaitable<base::Result<>> Ping(const base::Context& ctx);
  // Refuses new borrowers, waits until every borrowed connection has come back, and closes
  // all connections.
  boost::asio::awaitable<void> Close();

  PoolStats Stats() const;
  const Config& GetConfig() const { return config_; }

 private:
  friend class Tx;
  friend class detail::PooledConn;
  struct Waiter;
  using ConnPtr = std::unique_ptr<detail::Conn>;

  Pool(boost::asio::any_io_executor ex, Config config);

  boost::asio::awaitable<base::Result<detail::ResultPtr>> run(const base::Context& ctx,
                                                              std::string_view sql,
                                                              const Values& args) override;

  boost::asio::awaitable<base::Result<detail::PooledConn>> acquire(const base::Context& ctx);
  // Only through detail::PooledConn.
  void release(ConnPtr c);
  void discard(ConnPtr c);
  void connected(base::Result<ConnPtr> c);
  static boost::asio::awaitable<void> connectTask(std::shared_ptr<Pool> self);
  static boost::asio::awaitable<void> healthLoop(std::weak_ptr<Pool> weak,
                                                 std::shared_ptr<boost::asio::steady_timer> timer,
                                                 std::chrono::nanoseconds period);
  void checkHealth();
  int connectsNeededLocked();
  void startConnects(int n);
  void handOverLocked(Waiter& w, base::Result<ConnPtr> outcome);
  // Takes the borrower that a connection used on `context` goes to out of the line, or null.
  // A borrower out of the line waits only for its hand-over, so it stays valid until then.
  Waiter* takeWaiterLocked(boost::asio::execution_context* context);
  // The first in line, out of the line, or null.
  Waiter* takeFirstLocked();
  void unlinkLocked(Waiter& w);
  void notifyDrainedLocked();

  boost::asio::any_io_executor ex_;
  Config config_;
  // libpq's blocking steps: connecting (name lookup, TLS, password hashing) and cancel requests.
  boost::asio::thread_pool blocking_{2};
  std::shared_ptr<boost::asio::steady_timer> healthTimer_;

  mutable std::mutex mutex_;
  std::vector<ConnPtr> idle_;  // most recently used last
  // Waiting borrowers: in arrival order, and by context.
  struct Lines;
  std::unique_ptr<Lines> lines_;
  int total_ = 0;
  int opening_ = 0;
  bool closed_ = false;
  std::vector<detail::Parked> drained_;
};

// A transaction on a connection of its own. It is rolled back on every way out unless it was
// committed: explicitly with Rollback, or, when the guard goes out of scope still open, by a
// background task that hands the connection back afterwards. Rollback after Commit does nothing.
// Run (and Pool::RunTx) takes the steps of a transaction and does the rest:
//
//   auto steps = [&](pg::Tx& tx) { return insertBoth(ctx, tx, a, b); };  // awaitable<Result<>>
//   co_return co_await pool->RunTx(ctx, std::move(steps));
class Tx final : public Statements {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  boost::asio::awaitable<base::Result<std::int64_t>> CopyFrom(const base::Context& ctx,
                                                              std::string_view table,
                                                              const CopyRows& rows);

  // Fails with ErrTxRolledBack when the server rolled the transaction back instead (it had
  // failed). When COMMIT never reached the server (say, the context was already cancelled) the
  // transaction stays open for the roll-back.
  boost::asio::awaitable<base::Result<>> Commit(const base::Context& ctx);
  // Rolls back and hands the connection back. It runs to the end even when ctx is cancelled,
  // since the connection cannot be reused otherwise. No effect after Commit or Rollback.
  boost::asio::awaitable<base::Result<>> Rollback(const base::Context& ctx);

  // Runs `steps` (a callable from Tx& to an awaitable of base::Result<T>), commits when they
  // succeed, and rolls back on every other way out; the transaction is over when this returns.
  // The result is the steps' failure, or else the commit's.
  template <class Steps>
  std::invoke_result_t<Steps&, Tx&> Run(const base::Context& ctx, Steps steps);

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, detail::PooledConn conn);

  boost::asio::awaitable<base::Result<detail::ResultPtr>> run(const base::Context& ctx,
                                                              std::string_view sql,
                                                              const Values& args) override;
  static boost::asio::awaitable<void> rollbackInBackground(std::shared_ptr<Pool> pool,
                                                           detail::PooledConn conn);

  std::shared_ptr<Pool> pool_;  // keeps the pool alive for the background roll-back
  detail::PooledConn conn_;
};

template <class Steps>
std::invoke_result_t<Steps&, Tx&> Tx::Run(const base::Context& ctx, Steps steps) {
  auto result = co_await steps(*this);
  if (result) {
    if (auto committed = co_await Commit(ctx); !committed) result = base::Fail(committed.error());
  }
  // No effect after a successful commit; its own outcome does not matter.
  (void)co_await Rollback(ctx);
  co_return result;
}

template <class Steps>
std::invoke_result_t<Steps&, Tx&> Pool::RunTx(const base::Context& ctx, Steps steps) {
  auto tx = co_await Begin(ctx);
  if (!tx) co_return base::Fail(tx.error());
  co_return co_await tx->Run(ctx, std::move(steps));
}

template <class Steps>
boost::asio::awaitable<base::Result<std::optional<Tx>>> Pool::BeginIf(const base::Context& ctx,
                                                                      Steps steps) {
  auto tx = co_await Begin(ctx);
  if (!tx) co_return base::Fail(tx.error());
  base::Result<bool> keep = co_await steps(*tx);
  if (keep && *keep) co_return std::optional<Tx>(std::move(*tx));
  (void)co_await tx->Rollback(ctx);
  if (!keep) co_return base::Fail(keep.error());
  co_return std::nullopt;
}

}  // namespace pg
