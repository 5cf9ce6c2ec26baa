#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "database/store_lock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/pool.h"

namespace database {

// Lets one process at a time poll the game servers when several instances share the database.
// The holder keeps the lock across its whole poll interval, not only while a cycle starts its
// tasks: an instance whose tick falls a few seconds later must find it taken, or it would ping
// the same servers again in the same minute.
//
// The lock is a PostgreSQL advisory lock taken inside a transaction that the holder keeps open
// on a connection of its own, so it ends with that connection on every way out: the process
// stops or crashes, the connection breaks, the server ends the session. The transaction writes
// nothing and runs at read committed, so between statements it holds no snapshot and keeps no
// row versions alive. Being transaction-scoped, it also stays correct behind a pooler in
// transaction mode, which a session-level lock would not.
class PollLock {
 public:
  // One key for the poller, shared by every instance of the service.
  static constexpr std::int64_t Key = 0x706f6c6c6572;  // "poller"
  static_assert(Key != StoreLock::Key);

  explicit PollLock(pg::Pool& db) : DB(db) {}

  // A held lock.
  class Lease {
   public:
    explicit Lease(pg::Tx tx) : tx_(std::move(tx)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;

    // Whether the lock is still ours: its transaction still answers. False once the connection
    // was lost (or the transaction failed), and then the lock is gone for good: Release this
    // lease and take the lock anew.
    boost::asio::awaitable<bool> Held(const base::Context& ctx);
    // Ends the transaction, and with it the lock; the lease is empty afterwards.
    boost::asio::awaitable<void> Release();

   private:
    std::optional<pg::Tx> tx_;
  };

  // The lock if nobody holds it now, else nullopt. It never waits for the lock.
  boost::asio::awaitable<base::Result<std::optional<Lease>>> TryTake(
      const base::Context& ctx) const;

  pg::Pool& DB;  // for the lock's connection only
};

}  // namespace database
