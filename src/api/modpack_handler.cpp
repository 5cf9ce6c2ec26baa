#include "api/modpack_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/errors.h"
#include "core/importer/temp_archive.h"
#include "lib/http/multipart.h"

namespace api {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// File content the form parser may keep in memory; the archive itself streams to disk.
constexpr std::uint64_t kMaxMemory = 536870912;

// The uploaded archive: the first file part "file" streams into a temporary archive as the body
// arrives. Failures are kept rather than failing the form, since the checks that come before the
// upload's in the answer order are made only after parsing.
class UploadArchive final : public http::multipart::FileSink {
 public:
  explicit UploadArchive(const std::string& tempDir) : tempDir_(tempDir) {}
  UploadArchive(const UploadArchive&) = delete;
  UploadArchive& operator=(const UploadArchive&) = delete;

  bool Take(std::string_view field, std::string_view, const http::multipart::PartHeader&) override {
    if (field != "file" || taken_) return false;
    taken_ = true;
    auto temp = importer::CreateTempArchive(tempDir_);
    if (!temp) {
      createFailed_ = true;
      return true;  // the content is dropped
    }
    file_ = std::move(*temp);
    return true;
  }

  base::Result<void> Write(std::string_view piece) override {
    if (file_.Fd() >= 0 && !file_.Write(piece)) {
      saveFailed_ = true;
      (void)file_.Close();
    }
    return {};
  }

  base::Result<void> End(std::uint64_t) override {
    if (file_.Fd() >= 0 && !file_.Close()) saveFailed_ = true;
    return {};
  }

  bool Taken() const { return taken_; }
  bool CreateFailed() const { return createFailed_; }
  bool SaveFailed() const { return saveFailed_; }
  const std::string& Path() const { return file_.Path(); }

  void Remove() { file_.Remove(); }

 private:
  const std::string& tempDir_;
  bool taken_ = false;
  bool createFailed_ = false;
  bool saveFailed_ = false;
  files::TempFile file_;
};

// The upload's failures, reported after the importer checks (see core::ModpackImport).
const base::Error errNoUpload{"no file part \"file\""};
const base::Error errTempCreate{"could not create temp file"};
const base::Error errTempSave{"could not save temp file"};

base::Result<std::string> uploadOutcome(const UploadArchive& upload) {
  if (!upload.Taken()) return base::Fail(errNoUpload);
  if (upload.CreateFailed()) return base::Fail(errTempCreate);
  if (upload.SaveFailed()) return base::Fail(errTempSave);
  return upload.Path();
}

// Every form the parser refuses.
const ErrorTable& formErrors() {
  static const ErrorTable table{{}, Answer::Text(400, "File too large")};
  return table;
}

const Answer& badImportID() {
  static const Answer answer =
      Answer::Text(400, "Invalid importId: 1 to 64 letters, digits and dashes");
  return answer;
}

const ErrorTable& progressErrors() {
  static const ErrorTable table{
      {{database::ErrImportNotFound, Answer::Text(404, "Import not found")}},
      Answer::Text(500, "Failed to get import progress")};
  return table;
}

// How an import request ended: whether it imported, and its answer's text.
struct Outcome {
  bool Imported = false;
  std::string Text;
};

Outcome refused(http::ResponseWriter& w, const ErrorTable& table, const base::Error& err) {
  Respond(w, table, err);
  return Outcome{false, table.For(err).Body(err.Text())};
}

// The steps of an import request; the caller removes the uploaded archive afterwards.
awaitable<Outcome> importSteps(const ModpackHandler& h, http::ResponseWriter& w, http::Request& r,
                               UploadArchive& upload, importer::ProgressListener* progress) {
  http::multipart::Limits limits;
  limits.MaxMemory = kMaxMemory;
  limits.TempDir = h.Service.Settings.TempDir;
  limits.Sink = &upload;
  // Only the first file part "file" is of use; others would only take memory or disk.
  limits.DropFilesNotTaken = true;
  auto parser = http::multipart::Parser::ForContentType(r.Header("Content-Type"), limits);
  if (!parser) co_return refused(w, formErrors(), parser.error());
  auto readSome = [&r](std::span<char> buf) { return r.ReadSome(buf); };
  auto form = co_await http::multipart::ReadForm(*parser, readSome, &h.Blocking);
  if (!form) co_return refused(w, formErrors(), form.error());
  auto field = [&](std::string_view key) {
    if (auto q = r.Query(key)) return std::move(*q);
    return std::string(form->FirstValue(key));
  };

  core::ModpackImport req;
  req.ImporterType = field("importerType");
  req.Method = field("importMethod");
  req.SourceURL = field("sourceUrl");
  req.Upload = uploadOutcome(upload);
  req.Modpack.Name = field("name");
  req.Modpack.DisplayName = field("displayName");
  req.Modpack.MinecraftVersion = field("mcVersion");
  req.Progress = progress;
  auto files = co_await h.Service.Import(r.Ctx(), req);
  if (!files) co_return refused(w, ModpackHandler::ImportErrors(), files.error());
  Outcome done{true, fmt::format("Modpack '{}' imported successfully with {} files.",
                                 req.Modpack.DisplayName, *files)};
  w.WriteHeader(201);
  w.Write(done.Text);
  co_return done;
}

}  // namespace

const ErrorTable& ModpackHandler::ImportErrors() {
  static const ErrorTable table{
      {
          {core::ErrInvalidImporterType, Answer::Text(400, "Invalid importer type")},
          {core::ErrCurseForgeKeyMissing,
           Answer::Text(500, "CurseForge API key is not configured on the server")},
          {errNoUpload, Answer::Text(400, "Invalid file upload")},
          {errTempCreate, Answer::Text(500, "Could not create temp file")},
          {errTempSave, Answer::Text(500, "Could not save temp file")},
          {core::ErrURLImportUnsupported,
           Answer::Text(400, "Importer type does not support URL import")},
          {core::ErrDownloadRefused, Answer::Text(422, "Failed to download from URL: {}")},
          // The server's own failures name paths and server errors: logged, not answered.
          {core::ErrDownloadFailedInternally,
           Answer::Text(500, "Failed to download from URL: internal error")
               .Logged("modpack import: download failed: {}")},
          {core::ErrDownloadFailed, Answer::Text(500, "Failed to download from URL: {}")},
          {core::ErrInvalidImportMethod, Answer::Text(400, "Invalid import method")},
          {core::ErrImportRefused, Answer::Text(422, "Import failed: {}")},
          {core::ErrImportFailedInternally,
           Answer::Text(500, "Import failed: internal error").Logged("modpack import failed: {}")},
          {core::ErrImportFailed, Answer::Text(500, "Import failed: {}")},
          {core::ErrSaveFailed, Answer::Text(500, "Database save failed: internal error")
                                    .Logged("modpack import: database save failed: {}")},
      },
      Answer::Text(500, "Import failed: internal error").Logged("modpack import failed: {}")};
  return table;
}

awaitable<void> ModpackHandler::ImportModpack(http::ResponseWriter& w, http::Request& r) const {
  core::ImportTracker tracker;
  if (auto id = r.Query("importId")) {
    if (!core::ValidImportID(*id)) {
      Respond(w, badImportID());
      co_return;
    }
    tracker = co_await Progress.Track(r.Ctx(), std::move(*id));
  }
  UploadArchive upload(Service.Settings.TempDir);
  auto outcome = co_await importSteps(*this, w, r, upload, tracker.Listener());
  // The end is in the database before the answer leaves, so any instance asked after it knows.
  co_await tracker.Finish(outcome.Imported, std::move(outcome.Text));
  // Removing a large file takes a while; not on an I/O thread.
  auto removing = [&upload] { upload.Remove(); };
  co_await base::Offload(Blocking, removing);
}

awaitable<void> ModpackHandler::GetImportProgress(http::ResponseWriter& w, http::Request& r) const {
  std::string_view id = r.Param("importId");
  if (!core::ValidImportID(id)) {
    Respond(w, progressErrors(), database::ErrImportNotFound);
    co_return;
  }
  auto progress = co_await Progress.GetProgress(r.Ctx(), id);
  if (!progress) {
    Respond(w, progressErrors(), progress.error());
    co_return;
  }
  http::WriteJSONValue(w, 200, *progress, true);
}

}  // namespace api
