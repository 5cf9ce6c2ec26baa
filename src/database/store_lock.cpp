#include "database/store_lock.h"

#include <string_view>

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// An import may wait on slow downloads for long with its transaction idle: a server-wide idle
// limit must not end the lock under it.
constexpr std::string_view kLockShared =
    R"sql(SELECT set_config('idle_in_transaction_session_timeout', '0', true), pg_advisory_xact_lock_shared($1))sql";
constexpr std::string_view kTryLockExclusive = R"sql(SELECT pg_try_advisory_xact_lock($1))sql";
// A bigint key is kept as its high and low halves in classid and objid, with objsubid 1.
constexpr std::string_view kLockHeld =
    R"sql(SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 1 AND granted AND pid = pg_backend_pid() AND ((classid::bigint << 32) | objid::bigint) = $1))sql";

awaitable<base::Result<bool>> lockShared(const base::Context& ctx, pg::Tx& tx) {
  auto r = co_await tx.Exec(ctx, kLockShared, StoreLock::Key);
  if (!r) co_return base::Fail(r.error());
  co_return true;
}

awaitable<base::Result<bool>> tryLockExclusive(const base::Context& ctx, pg::Tx& tx) {
  auto row = co_await tx.QueryRow(ctx, kTryLockExclusive, StoreLock::Key);
  if (!row) co_return base::Fail(row.error());
  bool got = false;
  if (auto r = row->Scan(got); !r) co_return base::Fail(r.error());
  co_return got;
}

}  // namespace

awaitable<void> StoreLock::Lease::Release() {
  if (!tx_) co_return;
  // A failed roll-back closes the connection, which ends the lock just as well.
  (void)co_await tx_->Rollback(base::Context::Background());
  tx_.reset();
}

awaitable<base::Result<void>> StoreLock::Lease::Held(const base::Context& ctx) {
  if (!tx_) co_return base::Fail(ErrStoreLockLost);
  auto row = co_await tx_->QueryRow(ctx, kLockHeld, StoreLock::Key);
  if (!row && base::Is(row.error(), pg::ErrCanceled)) co_return base::Fail(row.error());
  bool held = false;
  auto scanned = row ? row->Scan(held) : base::Result<void>(base::Fail(row.error()));
  if (!scanned)
    co_return base::Fail(base::Error::WithCause(
        ErrStoreLockLost.Text() + ": " + scanned.error().Text(), ErrStoreLockLost));
  if (!held) co_return base::Fail(ErrStoreLockLost);
  co_return base::Result<void>{};
}

awaitable<base::Result<StoreLock::Lease>> StoreLock::Shared(const base::Context& ctx) const {
  auto steps = [&ctx](pg::Tx& tx) { return lockShared(ctx, tx); };
  auto tx = co_await DB.BeginIf(ctx, std::move(steps));
  if (!tx) co_return base::Fail(tx.error());
  co_return Lease(std::move(**tx));
}

awaitable<base::Result<std::optional<StoreLock::Lease>>> StoreLock::TryExclusive(
    const base::Context& ctx) const {
  auto steps = [&ctx](pg::Tx& tx) { return tryLockExclusive(ctx, tx); };
  auto tx = co_await DB.BeginIf(ctx, std::move(steps));
  if (!tx) co_return base::Fail(tx.error());
  if (!*tx) co_return std::nullopt;
  co_return std::optional<Lease>(Lease(std::move(**tx)));
}

}  // namespace database
