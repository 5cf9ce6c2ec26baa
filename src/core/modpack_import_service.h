#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "core/file_janitor.h"
#include "core/importer/curseforge.h"
#include "core/importer/progress.h"
#include "database/modpack_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/offload.h"
#include "lib/base/task_group.h"
#include "models/modpack.h"

namespace core {

// The failures of an import, in the order an import meets them. Those that wrap a failure of a
// step carry that failure's text as their own.
inline const base::Error ErrInvalidImporterType{"invalid importer type"};
inline const base::Error ErrCurseForgeKeyMissing{"CurseForge API key is not configured"};
inline const base::Error ErrURLImportUnsupported{"importer type does not support URL import"};
inline const base::Error ErrDownloadFailed{"failed to download from URL"};
// The download of a URL import stopped by its limit or by the download filter
// (importer::IsRefusal): the page's content is refused, the server did not fail.
inline const base::Error ErrDownloadRefused{"download from URL refused"};
inline const base::Error ErrInvalidImportMethod{"invalid import method"};
inline const base::Error ErrImportFailed{"import failed"};
// An archive or pack that the import's limits or path rules refuse (importer::IsRefusal).
inline const base::Error ErrImportRefused{"import refused"};
inline const base::Error ErrSaveFailed{"database save failed"};
// ErrDownloadFailed and ErrImportFailed when the fault is this server's (its files, the database
// behind the store lock): their causes name paths and server errors, which belong in the log.
// base::Is finds the general kind through them too.
inline const base::Error ErrDownloadFailedInternally =
    base::Error::WithCause("failed to download from URL: internal error", ErrDownloadFailed);
inline const base::Error ErrImportFailedInternally =
    base::Error::WithCause("import failed: internal error", ErrImportFailed);

struct ModpackImportSettings {
  std::string StoragePath;       // the content-addressed store
  std::string CurseForgeAPIKey;  // empty: CurseForge imports are refused
  // Scheme and host of the CurseForge API; tests give a local one.
  std::string CurseForgeAPIOrigin = std::string(importer::CurseForgeImporter::DefaultAPIOrigin);
  // Where downloaded archives (and the handler's spooled upload parts) go; empty: $TMPDIR, else
  // /tmp.
  std::string TempDir;
  // What every importer is built with: the size and archive limits, and where the downloads that
  // pack contents name may connect.
  importer::ImportSettings Importers;
};

// One import as the request asked for it.
struct ModpackImport {
  std::string ImporterType;  // "simple", "curseforge" or "modrinth", exactly
  std::string Method;        // "file" or "url", exactly
  std::string SourceURL;     // for "url": a CurseForge project page
  // For "file": the uploaded archive on local disk, or the upload's failure, which the import
  // returns unchanged in its turn (after the importer checks). The import only reads the file.
  base::Result<std::string> Upload;
  models::Modpack Modpack;  // Name, DisplayName, MinecraftVersion
  // Told how far the import got (the download of a URL import, the importer's files, the
  // commit); null: nobody listens. Not owned.
  importer::ProgressListener* Progress = nullptr;
};

// The administrator's modpack import: chooses the importer, fetches the archive of a URL import,
// stores the files and commits the modpack's rows, then starts a janitor run.
class ModpackImportService {
 public:
  // Imports and downloads run on pools.Blocking. Janitor runs after a commit go to `background`,
  // which the caller owns and stops.
  ModpackImportService(const database::ModpackRepository& modpackRepo,
                       const FileJanitorService& janitor, base::Pools pools,
                       ModpackImportSettings settings, base::TaskGroup& background)
      : ModpackRepo(modpackRepo),
        Janitor(janitor),
        Pools(pools),
        Settings(std::move(settings)),
        Background(background) {}

  // The number of files of the new modpack. Failures, checked in this order:
  // ErrInvalidImporterType; ErrCurseForgeKeyMissing (a "curseforge" import without a key);
  // for "file" the upload's failure; for "url" ErrURLImportUnsupported (not "curseforge") or
  // ErrDownloadFailed (ErrDownloadRefused when the download's limit or filter stopped it);
  // ErrInvalidImportMethod for any other method; ErrImportFailed when the store lock cannot be
  // had or the importer fails (ErrImportRefused when it refused the archive or the pack under
  // its limits or path rules, before anything was recorded); ErrSaveFailed when the rows are not
  // committed, reading "store lock lost: ..." (database::ErrStoreLockLost) when the lock's
  // connection was lost on the way. A download or import that failed on this machine's files (a
  // system error, which carries its errno, or zip::ErrIO), and a store lock that cannot be had,
  // give the Internally kinds. The store lock is held from before the first store write until
  // the commit succeeded or failed, the rows are committed in the lock's own transaction, and
  // the lock is given back on every way out; a downloaded archive is removed. Once `ctx` is
  // cancelled, the importer's transfers abort and it stores no further file
  // (importer::ErrImportStopped). Only a commit starts a janitor run. `ctx` is used for the lock,
  // the database and as the importer's Stop; `req` is referenced until the operation completes.
  boost::asio::awaitable<base::Result<std::size_t>> Import(const base::Context& ctx,
                                                           const ModpackImport& req) const;

  const database::ModpackRepository& ModpackRepo;
  const FileJanitorService& Janitor;
  base::Pools Pools;
  ModpackImportSettings Settings;
  base::TaskGroup& Background;
};

}  // namespace core
