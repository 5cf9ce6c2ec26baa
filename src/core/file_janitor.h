#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "database/modpack_repository.h"
#include "database/store_lock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace core {

// The only component that deletes from the modpack file store: a run removes every top-level
// non-directory entry whose name no modpack_files row names. Sub-directories (the store's
// in-progress writes among them) are never entered or removed.
//
// Runs and imports are kept apart by the store lock: a run waits until no import holds it, so it
// never removes a file that an import under way has stored or met but not yet committed, in this
// process or in any other sharing the database. Runs do not overlap each other either.
class FileJanitorService {
 public:
  FileJanitorService(database::ModpackRepository& modpackRepo, std::string storagePath,
                     database::StoreLock& lock, boost::asio::thread_pool& blocking)
      : ModpackRepo(modpackRepo),
        StoragePath(std::move(storagePath)),
        Lock(lock),
        Blocking(blocking) {}

  // Held by an import from before its first store write until after its rows are committed or
  // it failed; runs wait meanwhile.
  boost::asio::awaitable<base::Result<database::StoreLock::Lease>> GuardImport(
      const base::Context& ctx) const {
    return Lock.Shared(ctx);
  }

  // One run; every outcome goes to the plain log. `ctx` is used for the database only.
  boost::asio::awaitable<void> CleanOrphanedFiles(base::Context ctx) const;

  database::ModpackRepository& ModpackRepo;
  std::string StoragePath;
  database::StoreLock& Lock;
  boost::asio::thread_pool& Blocking;  // directory listing and removals
};

}  // namespace core
