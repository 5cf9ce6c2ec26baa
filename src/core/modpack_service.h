#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "database/modpack_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "models/modpack.h"

namespace core {

// The administrators' view of the modpacks beside the imports: every pack, and retiring one (it
// leaves the launcher, and its name may be imported again) or activating it again. A pack is
// never deleted: its rows and files stay, and the janitor keeps counting its files as in use.
class ModpackService {
 public:
  explicit ModpackService(const database::ModpackRepository& repo) : Repo(repo) {}

  // Every modpack, the newest first, with its number of files and their total size.
  boost::asio::awaitable<base::Result<std::vector<models::ModpackOverview>>> ListModpacks(
      const base::Context& ctx) const {
    return Repo.ListModpacks(ctx);
  }

  // database::ErrModpackNotFound for an unknown id; database::ErrModpackNameActive when
  // activating a pack whose name another active pack has.
  boost::asio::awaitable<base::Result<models::ModpackOverview>> SetModpackActive(
      const base::Context& ctx, std::int64_t id, bool active) const {
    return Repo.SetModpackActive(ctx, id, active);
  }

  const database::ModpackRepository& Repo;
};

}  // namespace core
