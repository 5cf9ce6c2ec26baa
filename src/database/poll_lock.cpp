#include "database/poll_lock.h"

#include <string_view>

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Read committed keeps no snapshot between statements, whatever isolation the server defaults
// to; the transaction stays open for as long as the lock is held.
constexpr std::string_view kReadCommitted =
    R"sql(SET TRANSACTION ISOLATION LEVEL READ COMMITTED)sql";
// Taking a transaction-level lock again in the same transaction succeeds at once, so asking again
// is true exactly while the transaction, and so the lock, lives.
constexpr std::string_view kTryLock = R"sql(SELECT pg_try_advisory_xact_lock($1))sql";
// Ends every step of the lock's transaction. A finished query's portal keeps its snapshot until
// the next statement replaces it, and this statement needs none, so the idle transaction pins no
// row versions. It also lifts a server-wide idle limit, which must not end the lock under its
// holder: the transaction stays idle for a whole interval at a time.
constexpr std::string_view kSettle = R"sql(SET LOCAL idle_in_transaction_session_timeout = 0)sql";

awaitable<base::Result<bool>> tryLock(const base::Context& ctx, pg::Tx& tx) {
  if (auto r = co_await tx.Exec(ctx, kReadCommitted); !r) co_return base::Fail(r.error());
  auto row = co_await tx.QueryRow(ctx, kTryLock, PollLock::Key);
  if (!row) co_return base::Fail(row.error());
  bool got = false;
  if (auto r = row->Scan(got); !r) co_return base::Fail(r.error());
  if (!got) co_return false;
  if (auto r = co_await tx.Exec(ctx, kSettle); !r) co_return base::Fail(r.error());
  co_return true;
}

}  // namespace

awaitable<bool> PollLock::Lease::Held(const base::Context& ctx) {
  if (!tx_) co_return false;
  auto row = co_await tx_->QueryRow(ctx, kTryLock, Key);
  bool got = false;
  if (!row || !row->Scan(got) || !got) co_return false;
  auto settled = co_await tx_->Exec(ctx, kSettle);
  co_return settled.has_value();
}

awaitable<void> PollLock::Lease::Release() {
  if (!tx_) co_return;
  // A failed roll-back closes the connection, which ends the lock just as well.
  (void)co_await tx_->Rollback(base::Context::Background());
  tx_.reset();
}

awaitable<base::Result<std::optional<PollLock::Lease>>> PollLock::TryTake(
    const base::Context& ctx) const {
  auto steps = [&ctx](pg::Tx& tx) { return tryLock(ctx, tx); };
  auto tx = co_await DB.BeginIf(ctx, std::move(steps));
  if (!tx) co_return base::Fail(tx.error());
  if (!*tx) co_return std::nullopt;
  co_return std::optional<Lease>(Lease(std::move(**tx)));
}

}  // namespace database
