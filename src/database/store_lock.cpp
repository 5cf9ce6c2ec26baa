#include "database/store_lock.h"

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<void> StoreLock::Lease::Release() {
  if (!tx_) co_return;
  // A failed roll-back closes the connection, which ends the lock just as well.
  (void)co_await tx_->Rollback(base::Context::Background());
  tx_.reset();
}

awaitable<base::Result<StoreLock::Lease>> StoreLock::Shared(const base::Context& ctx) const {
  auto tx = co_await DB.Begin(ctx);
  if (!tx) co_return base::Fail(tx.error());
  // An import may wait on slow downloads for long with its transaction idle: a server-wide idle
  // limit must not end the lock under it.
  auto r = co_await tx->Exec(ctx,
                             "SELECT set_config('idle_in_transaction_session_timeout', '0', true), "
                             "pg_advisory_xact_lock_shared($1)",
                             Key);
  if (!r) {
    (void)co_await tx->Rollback(base::Context::Background());
    co_return base::Fail(r.error());
  }
  co_return Lease(std::move(*tx));
}

awaitable<base::Result<std::optional<StoreLock::Lease>>> StoreLock::TryExclusive(
    const base::Context& ctx) const {
  auto tx = co_await DB.Begin(ctx);
  if (!tx) co_return base::Fail(tx.error());
  auto row = co_await tx->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", Key);
  bool got = false;
  base::Result<void> scanned = row ? row->Scan(got) : base::Result<void>(base::Fail(row.error()));
  if (!scanned || !got) {
    (void)co_await tx->Rollback(base::Context::Background());
    if (!scanned) co_return base::Fail(scanned.error());
    co_return std::nullopt;
  }
  co_return std::optional<Lease>(Lease(std::move(*tx)));
}

}  // namespace database
