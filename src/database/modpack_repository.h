#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "database/store_lock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/pool.h"
#include "models/modpack.h"

namespace database {

// The only component that touches the modpacks and modpack_files tables. Stateless apart from the
// pool; every operation takes the caller's context first, logs nothing and passes failures up
// unchanged, except that a missing or inactive modpack's manifest is pg::ErrNoRows itself.
// Text arguments are referenced until the operation completes (co_await it in the same
// expression).
class ModpackRepository {
 public:
  explicit ModpackRepository(pg::Pool& db) : DB(db) {}

  // The modpack row (Name, DisplayName, MinecraftVersion; the rest from the column defaults) and
  // one row per file, written with one binary COPY, in one transaction. Each file row carries the
  // new modpack's id whatever the element's ModpackID; `modpack` itself is left unchanged.
  boost::asio::awaitable<base::Result<void>> CreateModpackTx(
      const base::Context& ctx, const models::Modpack& modpack,
      const std::vector<models::ModpackFile>& files) const;

  // The same rows, written in the transaction that holds `lease` (the import's store lock) and
  // committed with it (StoreLock::Lease::CommitWith): they are committed only while the lock
  // still stands, or else the import fails with ErrStoreLockLost. The lease is over afterwards.
  boost::asio::awaitable<base::Result<void>> CreateModpackTx(
      const base::Context& ctx, StoreLock::Lease& lease, const models::Modpack& modpack,
      const std::vector<models::ModpackFile>& files) const;

  // The files of the active modpack `name`, in the database's order; empty (absent) when that
  // modpack has none. pg::ErrNoRows when there is no active modpack of that name, or when that
  // could not be checked.
  boost::asio::awaitable<base::Result<std::vector<models::ManifestEntry>>> GetModpackManifest(
      const base::Context& ctx, std::string_view name) const;

  // Every distinct file_hash, of active and inactive modpacks alike.
  boost::asio::awaitable<base::Result<std::unordered_set<std::string>>> GetAllFileHashes(
      const base::Context& ctx) const;

  // Name and update time of every active modpack, in the database's order; empty (absent) when
  // there is none.
  boost::asio::awaitable<base::Result<std::vector<models::ModpackSummary>>> GetModpacksSummary(
      const base::Context& ctx) const;

  pg::Pool& DB;
};

}  // namespace database
