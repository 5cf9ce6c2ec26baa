#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/errors.h"
#include "core/import_progress_service.h"
#include "core/modpack_import_service.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace api {

// The administrator's modpack import, and its progress.
class ModpackHandler {
 public:
  // Archive writes and removals run on `blocking`.
  ModpackHandler(const core::ModpackImportService& service,
                 const core::ImportProgressService& progress, boost::asio::thread_pool& blocking)
      : Service(service), Progress(progress), Blocking(blocking) {}

  // POST /api/admin/modpacks/import, behind the token and administrator checks. A multipart form
  // names the importer ("simple", "curseforge", "modrinth") and the method ("file": the part
  // "file" is the archive; "url": a CurseForge project page in "sourceUrl"), and the modpack's
  // "name", "displayName" and "mcVersion" (query-string values first). The upload streams into a
  // temporary archive on disk (further file parts are dropped unread); every temporary archive
  // is gone when the request ends. Answers, in the order they are checked: 400 "File too large"
  // (no form the parser takes), 400 "Invalid importer type", 500 "CurseForge API key is not
  // configured on the server"; for "file" 400 "Invalid file upload", 500 "Could not create temp
  // file", 500 "Could not save temp file"; for "url" 400 "Importer type does not support URL
  // import", 500 "Failed to download from URL: <cause>" (422 when the download limit or the
  // address filter refused it); 400 "Invalid import method" for any other method; 500 "Import
  // failed: <cause>" (422 for an archive or pack that the import's limits or path rules refuse),
  // 500 "Database save failed: internal error". Where the cause is the server's own (its files,
  // the database: core::ErrDownloadFailedInternally, ErrImportFailedInternally) or unforeseen,
  // "internal error" stands for it and the cause is logged. 422, not 413: the request is
  // well-formed, its content is refused, and the limits are not on the request's size. 201
  // "Modpack '<displayName>' imported successfully with <n> files." starts a janitor run.
  //
  // With ?importId=<id> (1 to 64 letters, digits and dashes) the import's progress can be asked
  // for under that id from the moment the upload begins until an hour after the answer, whose
  // text it ends with; the answers are the same. An id of another form is refused first: 400
  // "Invalid importId: 1 to 64 letters, digits and dashes".
  boost::asio::awaitable<void> ImportModpack(http::ResponseWriter& w, http::Request& r) const;

  // GET /api/admin/modpacks/import/{importId}: 200 with {"import_id", "state", "files_stored",
  // "files_total", "bytes_downloaded", "message"} as application/json; 404 "Import not found"
  // for an id never given (or given more than an hour ago), 500 "Failed to get import progress".
  boost::asio::awaitable<void> GetImportProgress(http::ResponseWriter& w, http::Request& r) const;

  // The answers to the import's failures, in the order an import meets them.
  static const ErrorTable& ImportErrors();

  const core::ModpackImportService& Service;
  const core::ImportProgressService& Progress;
  boost::asio::thread_pool& Blocking;
};

}  // namespace api
