#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <string>

#include "database/modpack_repository.h"
#include "database/store_lock.h"
#include "database/user_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace core {

// The only component that deletes digest-named files from the modpack file store: a run removes
// every top-level non-directory entry whose name no modpack_files row names. Sub-directories
// (the store's in-progress writes among them) are never entered or removed; temporaries that a
// killed process left in them are the LeftoverJanitor's.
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

// How long a leftover must have gone unused (by its modification and access times) before a
// sweep removes it. Whatever is still in use is younger: a skin upload writes or marks its
// texture file right before the row that names it, an import's temporary grows as its download
// arrives (each transfer ends within importer::DownloadTimeout), a temporary archive or spooled
// part lives as long as its request.
inline constexpr std::chrono::hours LeftoverAge{24};
// The cadence of the sweep; the first pass runs at start-up.
inline constexpr std::chrono::hours SweepInterval{1};

struct LeftoverPaths {
  std::string Store;     // the modpack store, whose .incoming temporaries are swept
  std::string Textures;  // skins and their upload temporaries; empty: not swept
  std::string Temp;      // temporary archives and spooled upload parts
};

// Removes, once older than LeftoverAge, what nothing will come back for: texture files (named
// by a digest) that no profile names as its skin or cape, and the temporaries of writes that a
// killed process never finished: "<store>/.incoming/*.tmp", "<textures>/.upload-*.tmp" and
// "<textures>/.removing-*.tmp", "<temp>/modpack-*.zip" and "<temp>/multipart-*" (only the
// process user's own). Nothing else is touched, and no other instance needs to be kept away: a
// texture file is first renamed aside and removed only if it is still unused then, so one that an
// upload has just relied on is put back; removals that another instance made first are no
// failures. Each removal and each failure is written to the plain log, nothing else.
class LeftoverJanitor {
 public:
  LeftoverJanitor(const database::UserRepository& userRepo, LeftoverPaths paths,
                  boost::asio::thread_pool& blocking)
      : UserRepo(userRepo), Paths(std::move(paths)), Blocking(blocking) {}

  // One pass. When the texture digests in use cannot be read, no texture file is removed.
  boost::asio::awaitable<void> Sweep(const base::Context& ctx) const;

  // A pass at once, then one every `interval`, until `ctx` is cancelled.
  boost::asio::awaitable<void> Start(base::Context ctx,
                                     std::chrono::steady_clock::duration interval = SweepInterval) const;

  const database::UserRepository& UserRepo;
  const LeftoverPaths Paths;
  boost::asio::thread_pool& Blocking;
};

}  // namespace core
