#include "database/poll_lock.h"

#include <string_view>

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Ends every step of the lock's transaction. A finished query's portal keeps its snapshot until
// the next statement replaces it, and this statement needs none, so the idle transaction pins no
// row versions. It also lifts a server-wide idle limit, which must not end the lock under its
// holder: the transaction stays idle for a whole interval at a time.
constexpr std::string_view settle = "SET LOCAL idle_in_transaction_session_timeout = 0";

}  // namespace

awaitable<bool> PollLock::Lease::Held(const base::Context& ctx) {
  if (!tx_) co_return false;
  // Taking a transaction-level lock again in the same transaction succeeds at once, so this is
  // true exactly while the transaction, and so the lock, lives.
  auto row = co_await tx_->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", Key);
  bool got = false;
  if (!row || !row->Scan(got) || !got) co_return false;
  auto settled = co_await tx_->Exec(ctx, settle);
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
  auto tx = co_await DB.Begin(ctx);
  if (!tx) co_return base::Fail(tx.error());
  // Read committed keeps no snapshot between statements, whatever isolation the server defaults
  // to; the transaction stays open for as long as the lock is held.
  auto isolated = co_await tx->Exec(ctx, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
  base::Result<bool> got = false;
  if (!isolated) {
    got = base::Fail(isolated.error());
  } else {
    auto row = co_await tx->QueryRow(ctx, "SELECT pg_try_advisory_xact_lock($1)", Key);
    bool taken = false;
    base::Result<void> scanned =
        row ? row->Scan(taken) : base::Result<void>(base::Fail(row.error()));
    if (!scanned) {
      got = base::Fail(scanned.error());
    } else if (taken) {
      auto settled = co_await tx->Exec(ctx, settle);
      got = settled ? base::Result<bool>(true) : base::Result<bool>(base::Fail(settled.error()));
    }
  }
  if (!got || !*got) {
    (void)co_await tx->Rollback(base::Context::Background());
    if (!got) co_return base::Fail(got.error());
    co_return std::nullopt;
  }
  co_return std::optional<Lease>(Lease(std::move(*tx)));
}

}  // namespace database
