#pragma once

#include <boost/asio/awaitable.hpp>

#include "database/modpack_repository.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace api {

// The launcher's public, read-only modpack API. Reads the database on every request.
class LauncherHandler {
 public:
  explicit LauncherHandler(const database::ModpackRepository& modpackRepo)
      : ModpackRepo(modpackRepo) {}

  // GET /api/launcher/modpacks/summary: 200 with the active modpacks' names and update times as
  // JSON (null when none is active), or 500 "Failed to get modpacks summary". With
  // ?include=details each also carries "display_name" and "minecraft_version".
  boost::asio::awaitable<void> GetModpacksSummary(http::ResponseWriter& w, http::Request& r) const;

  // GET /api/launcher/modpacks/{name}/manifest: 200 with path, hash and size of every file as
  // JSON (null for an active modpack without files); 400 "Modpack name is required", 404
  // "Modpack not found or not active", 500 "Failed to get modpack manifest".
  boost::asio::awaitable<void> GetModpackManifest(http::ResponseWriter& w, http::Request& r) const;

  const database::ModpackRepository& ModpackRepo;
};

}  // namespace api
