#include "database/poll_lock.h"

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<bool> PollLock::Lease::Held(const base::Context& ctx) {
  if (!tx_) co_return false;
  // Taking a transaction-level lock again in the same transaction succeeds at once, so this is
  // true exactly while the transaction, and so the lock, lives.
  auto row = co_await tx_->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", Key);
  bool got = false;
  if (!row || !row->Scan(got)) co_return false;
  co_return got;
}

awaitable<void> PollLock::Lease::Release() {
  if (!tx_) co_return;
  // A failed roll-back closes the connection, which ends the lock just as well.
  (void)co_await tx_->Rollback(base::Context::Background());
  tx_.reset();
}

awaitable<base::Result<std::optional<PollLock::Lease>>> PollLock::TryTake(
    const base::Context& ctx) const {
  auto tx = co_await DB.Begin(ctx);
  if (!tx) co_return base::Fail(tx.error());
  // The transaction stays idle for a whole interval at a time: a server-wide idle limit must not
  // end the lock under its holder.
  auto row =
      co_await tx->QueryRow(ctx,
                            "SELECT set_config('idle_in_transaction_session_timeout', '0', true), "
                            "pg_try_advisory_xact_lock($1)",
                            Key);
  std::string setting;
  bool got = false;
  base::Result<void> scanned =
      row ? row->Scan(setting, got) : base::Result<void>(base::Fail(row.error()));
  if (!scanned || !got) {
    (void)co_await tx->Rollback(base::Context::Background());
    if (!scanned) co_return base::Fail(scanned.error());
    co_return std::nullopt;
  }
  co_return std::optional<Lease>(Lease(std::move(*tx)));
}

}  // namespace database
