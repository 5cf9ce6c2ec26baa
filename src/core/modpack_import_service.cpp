#include "core/modpack_import_service.h"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "core/importer/modrinth.h"
#include "core/importer/simple_zip.h"
#include "database/store_lock.h"
#include "lib/files/error.h"
#include "lib/zip/zip.h"

namespace core {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// An error that is `kind` for base::Is and reads as `cause`.
base::Error marked(const base::Error& kind, const base::Error& cause) {
  return base::Error::WithCause(cause.Text(), kind);
}

// `cause` marked as the step's refusal when it is one, as this server's own failure when a
// system call failed (its error carries the errno) or an archive could not be read, else as the
// step's failure.
base::Error byFault(const base::Error& refused, const base::Error& failed,
                    const base::Error& internal, const base::Error& cause) {
  if (importer::IsRefusal(cause)) return marked(refused, cause);
  if (files::ErrnoOf(cause) != 0 || base::Is(cause, zip::ErrIO)) return marked(internal, cause);
  return marked(failed, cause);
}

// The archive a URL import downloaded; removed with the import.
struct DownloadedArchive {
  std::string Path;
  DownloadedArchive() = default;
  DownloadedArchive(const DownloadedArchive&) = delete;
  DownloadedArchive& operator=(const DownloadedArchive&) = delete;
  ~DownloadedArchive() { Remove(); }
  void Remove() {
    if (!Path.empty()) ::unlink(Path.c_str());
    Path.clear();
  }
};

// The importer of a request; CurseForge is set for a CurseForge import, which alone can fetch
// an archive from a page address.
struct ChosenImporter {
  std::unique_ptr<importer::ModpackImporter> Importer;
  importer::CurseForgeImporter* CurseForge = nullptr;
};

base::Result<ChosenImporter> chooseImporter(const ModpackImportSettings& s,
                                            const std::string& type) {
  ChosenImporter out;
  if (type == "simple") {
    out.Importer = std::make_unique<importer::SimpleZipImporter>(s.StoragePath, s.Importers.Limits);
  } else if (type == "modrinth") {
    out.Importer = std::make_unique<importer::ModrinthImporter>(s.StoragePath, s.Importers);
  } else if (type == "curseforge") {
    if (s.CurseForgeAPIKey.empty()) return base::Fail(ErrCurseForgeKeyMissing);
    auto cf = std::make_unique<importer::CurseForgeImporter>(
        s.StoragePath, s.CurseForgeAPIKey, s.TempDir, s.CurseForgeAPIOrigin, s.Importers);
    out.CurseForge = cf.get();
    out.Importer = std::move(cf);
  } else {
    return base::Fail(ErrInvalidImporterType);
  }
  return out;
}

// The store writes, then the commit of the rows in the lease's own transaction, which ends the
// lock; a lease lost on the way commits nothing. The one way out gives the lock back, and
// should the steps throw, or the frame be destroyed before they end, the lease's destructor
// gives it back in the background.
awaitable<base::Result<std::size_t>> storeAndCommit(const ModpackImportService& s,
                                                    const base::Context& ctx,
                                                    database::StoreLock::Lease lease,
                                                    importer::ModpackImporter& imp,
                                                    const std::string& archivePath,
                                                    const models::Modpack& modpack) {
  auto importing = [&imp, &archivePath] { return imp.Import(archivePath); };
  auto files = co_await base::Offload(s.Pools.Blocking, importing);
  if (!files) {
    co_await lease.Release();
    co_return base::Fail(
        byFault(ErrImportRefused, ErrImportFailed, ErrImportFailedInternally, files.error()));
  }
  if (imp.Listener) imp.Listener->Enter(importer::ImportStage::Committing);
  auto saved = co_await s.ModpackRepo.CreateModpackTx(ctx, lease, modpack, *files);
  if (!saved) co_return base::Fail(marked(ErrSaveFailed, saved.error()));
  co_return files->size();
}

awaitable<base::Result<std::size_t>> importSteps(const ModpackImportService& s,
                                                 const base::Context& ctx, const ModpackImport& req,
                                                 DownloadedArchive& downloaded) {
  auto chosen = chooseImporter(s.Settings, req.ImporterType);
  if (!chosen) co_return base::Fail(chosen.error());
  chosen->Importer->Listener = req.Progress;
  // The import's transfers and store writes end with the request (a client that went away, a
  // request cut off at shutdown), which then can commit nothing anyway.
  chosen->Importer->Stop = ctx;

  const std::string* archivePath = nullptr;
  if (req.Method == "file") {
    if (!req.Upload) co_return base::Fail(req.Upload.error());
    archivePath = &*req.Upload;
  } else if (req.Method == "url") {
    importer::CurseForgeImporter* cf = chosen->CurseForge;
    if (cf == nullptr) co_return base::Fail(ErrURLImportUnsupported);
    auto fetching = [cf, &req] { return cf->DownloadModpackFromURL(req.SourceURL); };
    auto path = co_await base::Offload(s.Pools.Blocking, fetching);
    if (!path)
      co_return base::Fail(byFault(ErrDownloadRefused, ErrDownloadFailed,
                                   ErrDownloadFailedInternally, path.error()));
    downloaded.Path = std::move(*path);
    archivePath = &downloaded.Path;
  } else {
    co_return base::Fail(ErrInvalidImportMethod);
  }

  // From the first store write until the rows are committed, janitor runs wait.
  auto lease = co_await s.Janitor.GuardImport(ctx);
  if (!lease) co_return base::Fail(marked(ErrImportFailedInternally, lease.error()));
  auto steps =
      storeAndCommit(s, ctx, std::move(*lease), *chosen->Importer, *archivePath, req.Modpack);
  auto stored = co_await std::move(steps);
  if (!stored) co_return stored;

  // The run outlives the import; its owner stops it at shutdown.
  const FileJanitorService& janitor = s.Janitor;
  // A janitor run is never cancelled; shutdown waits for it until its deadline.
  auto ex = co_await asio::this_coro::executor;
  auto run = janitor.CleanOrphanedFiles(base::Context::Background());
  s.Background.Spawn(ex, std::move(run));
  co_return stored;
}

}  // namespace

awaitable<base::Result<std::size_t>> ModpackImportService::Import(const base::Context& ctx,
                                                                  const ModpackImport& req) const {
  DownloadedArchive downloaded;
  auto out = co_await importSteps(*this, ctx, req, downloaded);
  if (!downloaded.Path.empty()) {
    // Removing a large file takes a while; not on an I/O thread.
    auto removing = [&downloaded] { downloaded.Remove(); };
    co_await base::Offload(Pools.Blocking, removing);
  }
  co_return out;
}

}  // namespace core
