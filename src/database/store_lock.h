#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/pool.h"

namespace database {

// The lock a lease held is gone: its connection dropped (a restarted or overloaded server, a
// backend terminated by an administrator), and with it the transaction that held the lock.
inline const base::Error ErrStoreLockLost{"store lock lost"};

// Keeps janitor runs away from the files of imports under way, across every process that shares
// the database and the store: an import holds the lock in shared mode from before its first
// store write until after its rows are committed (or it failed), a janitor run holds it
// exclusively from before it reads the live digests until after its last removal. A file that an
// import has stored or met is therefore either committed, or never seen by a run.
//
// The lock is a PostgreSQL advisory lock taken inside a transaction, so it ends with the
// transaction on every way out, a lost connection included. A lease can therefore be lost while
// its holder works: an import commits its rows in the lease's own transaction, after checking
// that the lock is still held there (Lease::CommitWith), so rows are committed only while the
// lock stood from the first store write to the commit; a janitor run checks its lease before
// each batch of removals. Its connections come from a pool of their own: a holder then never
// waits for a connection that a waiter holds, whatever the number of imports at once.
class StoreLock {
 public:
  // One key for the whole store, shared by every instance of the service.
  static constexpr std::int64_t Key = 0x6d6f647061636b73;  // "modpacks"

  explicit StoreLock(pg::Pool& db) : DB(db) {}

  // A held lock; released by Release, or by the destructor in the background.
  class Lease {
   public:
    explicit Lease(pg::Tx tx) : tx_(std::move(tx)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    boost::asio::awaitable<void> Release();

    // Succeeds while the lock still stands: the lease's connection answers and the server lists
    // the lock as held by that session. Otherwise ErrStoreLockLost, with the cause; a cancelled
    // `ctx` fails as its statement does.
    boost::asio::awaitable<base::Result<void>> Held(const base::Context& ctx);

    // Runs `steps` (a callable from pg::Tx& to an awaitable of base::Result<void>) in the lease's
    // transaction once Held succeeded, and commits: what they write becomes visible in the same
    // instant the lock ends, and a lost lease commits nothing (ErrStoreLockLost). The lease is
    // over afterwards, whatever the outcome.
    template <class Steps>
    boost::asio::awaitable<base::Result<void>> CommitWith(const base::Context& ctx, Steps steps);

   private:
    std::optional<pg::Tx> tx_;
  };

  // The lock in shared mode, waiting while a janitor run holds it.
  boost::asio::awaitable<base::Result<Lease>> Shared(const base::Context& ctx) const;

  // The lock in exclusive mode if nobody holds it now, else nullopt. It never waits inside the
  // database: PostgreSQL would queue every later shared request behind a waiting exclusive one,
  // so imports starting meanwhile would wait for the imports the run waits for.
  boost::asio::awaitable<base::Result<std::optional<Lease>>> TryExclusive(
      const base::Context& ctx) const;

  pg::Pool& DB;  // for lock connections only
};

template <class Steps>
boost::asio::awaitable<base::Result<void>> StoreLock::Lease::CommitWith(const base::Context& ctx,
                                                                        Steps steps) {
  base::Result<void> out = co_await Held(ctx);
  if (out) out = co_await tx_->Run(ctx, std::move(steps));
  co_await Release();
  co_return out;
}

}  // namespace database
