#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/file_janitor.h"
#include "core/importer/curseforge.h"
#include "database/modpack_repository.h"
#include "lib/base/offload.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace api {

// The administrator's modpack import.
class ModpackHandler {
 public:
  // Archive writes, imports and downloads run on pools.Blocking. `curseForgeAPIOrigin` is the
  // CurseForge API's scheme and host; tests give a local one. Every importer is built with
  // `importSettings` (limits, and where downloads may connect).
  ModpackHandler(
      const database::ModpackRepository& modpackRepo,
      const core::FileJanitorService& janitorService, base::Pools pools,
      std::string curseForgeAPIOrigin = std::string(importer::CurseForgeImporter::DefaultAPIOrigin),
      importer::ImportSettings importSettings = {})
      : ModpackRepo(modpackRepo),
        JanitorService(janitorService),
        Pools(pools),
        CurseForgeAPIOrigin(std::move(curseForgeAPIOrigin)),
        ImportSettings(std::move(importSettings)) {}

  // POST /api/admin/modpacks/import, behind the token and administrator checks. A multipart form
  // names the importer ("simple", "curseforge", "modrinth") and the method ("file": the part
  // "file" is the archive; "url": a CurseForge project page in "sourceUrl"), and the modpack's
  // "name", "displayName" and "mcVersion" (query-string values first). The upload streams into a
  // temporary archive on disk (further file parts are dropped unread); every temporary archive
  // is gone when the request ends. 201 "Modpack '<displayName>' imported successfully with <n>
  // files." starts a janitor run. An archive or pack refused by the import's limits and path
  // rules (importer::IsRefusal) answers 422 with the usual texts, and nothing is recorded.
  boost::asio::awaitable<void> ImportModpack(http::ResponseWriter& w, http::Request& r) const;

  const database::ModpackRepository& ModpackRepo;
  const core::FileJanitorService& JanitorService;
  base::Pools Pools;
  std::string CurseForgeAPIOrigin;
  importer::ImportSettings ImportSettings;
};

}  // namespace api
