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

inline const base::Error ErrModpackNotFound{"modpack not found"};
// Activating a modpack whose name an active modpack has already (modpacks_active_name_key).
inline const base::Error ErrModpackNameActive{"another active modpack has this name"};

// The only component that touches the modpacks and modpack_files tables. Stateless apart from the
// pool; every operation takes the caller's context first, logs nothing and passes failures up
// unchanged, except that a missing or inactive modpack's manifest is pg::ErrNoRows itself and
// the named errors above.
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

  // GetModpacksSummary with each pack's display name and game version.
  boost::asio::awaitable<base::Result<std::vector<models::ModpackSummaryDetails>>>
  GetModpacksSummaryDetails(const base::Context& ctx) const;

  // Every modpack, active or retired, with the number and total size of its files: the newest
  // first (by creation time, then id).
  boost::asio::awaitable<base::Result<std::vector<models::ModpackOverview>>> ListModpacks(
      const base::Context& ctx) const;

  // Retires (false) or activates again (true) the modpack `id`; a pack is never deleted, and
  // its files stay referenced either way. UpdatedAt moves only when the state changes, so the
  // launcher's summary tells a changed pack. The pack as it is afterwards; ErrModpackNotFound,
  // or ErrModpackNameActive when another active pack has its name.
  boost::asio::awaitable<base::Result<models::ModpackOverview>> SetModpackActive(
      const base::Context& ctx, std::int64_t id, bool active) const;

  pg::Pool& DB;
};

}  // namespace database
