#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/pool.h"

namespace database {

// Keeps janitor runs away from the files of imports under way, across every process that shares
// the database and the store: an import holds the lock in shared mode from before its first
// store write until after its rows are committed (or it failed), a janitor run holds it
// exclusively from before it reads the live digests until after its last removal. A file that an
// import has stored or met is therefore either committed, or never seen by a run.
//
// The lock is a PostgreSQL advisory lock taken inside a transaction, so it ends with the
// transaction on every way out, a lost connection included. Its connections come from a pool of
// their own: a holder then never waits for a connection that a waiter holds, whatever the number
// of imports at once.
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

}  // namespace database
