#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/pool.h"
#include "models/import_progress.h"

namespace database {

inline const base::Error ErrImportNotFound{"import not found"};

// The only component that touches the import_progress table. A row belongs to the import that
// started last under its id (its `run`); each write of that import carries a number (`seq`) above
// the ones before, and a write that is not the newest of the row's own import changes nothing,
// so writes may arrive in any order. Stateless apart from the pool; failures are passed up
// unchanged, nothing is logged.
class ImportProgressRepository {
 public:
  explicit ImportProgressRepository(pg::Pool& db) : DB(db) {}

  // Makes the row of progress.ImportID the import `run`'s, with seq 0 and these values, whatever
  // the row held before.
  boost::asio::awaitable<base::Result<void>> StartImportProgress(
      const base::Context& ctx, std::int64_t run, const models::ImportProgress& progress) const;

  // Writes these values unless the row belongs to another import or holds a write of `run` with
  // a number of `seq` or more; a row that is gone (removed as stale) is written anew.
  boost::asio::awaitable<base::Result<void>> SaveImportProgress(
      const base::Context& ctx, std::int64_t run, std::int64_t seq,
      const models::ImportProgress& progress) const;

  // The row of `importID` if it was written within `maxAge`, else ErrImportNotFound.
  boost::asio::awaitable<base::Result<models::ImportProgress>> GetImportProgress(
      const base::Context& ctx, std::string_view importID, std::chrono::seconds maxAge) const;

  // Removes the rows not written within `maxAge`; how many.
  boost::asio::awaitable<base::Result<std::int64_t>> DeleteStaleImportProgress(
      const base::Context& ctx, std::chrono::seconds maxAge) const;

  pg::Pool& DB;
};

}  // namespace database
