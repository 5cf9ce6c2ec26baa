#include "api/modpack_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/importer/modrinth.h"
#include "core/importer/simple_zip.h"
#include "core/importer/temp_archive.h"
#include "lib/http/multipart.h"

namespace api {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// File content the form parser may keep in memory; the archive itself streams to disk.
constexpr std::uint64_t kMaxMemory = 536870912;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The uploaded archive: the first file part "file" streams into a temporary archive as the body
// arrives. Failures are kept rather than failing the form, since the checks that come before the
// upload's in the answer order are made only after parsing.
class UploadArchive final : public http::multipart::FileSink {
 public:
  UploadArchive() = default;
  UploadArchive(const UploadArchive&) = delete;
  UploadArchive& operator=(const UploadArchive&) = delete;
  ~UploadArchive() override { Remove(); }

  bool Take(std::string_view field, std::string_view, const http::multipart::PartHeader&) override {
    if (field != "file" || taken_) return false;
    taken_ = true;
    auto temp = importer::CreateTempArchive();
    if (!temp) {
      createFailed_ = true;
      return true;  // the content is dropped
    }
    std::tie(fd_, path_) = std::move(*temp);
    return true;
  }

  base::Result<void> Write(std::string_view piece) override {
    if (fd_ >= 0 && !writeAll(fd_, piece)) {
      saveFailed_ = true;
      closeFd();
    }
    return {};
  }

  base::Result<void> End(std::uint64_t) override {
    if (fd_ >= 0 && ::close(fd_) != 0) saveFailed_ = true;
    fd_ = -1;
    return {};
  }

  bool Taken() const { return taken_; }
  bool CreateFailed() const { return createFailed_; }
  bool SaveFailed() const { return saveFailed_; }
  const std::string& Path() const { return path_; }

  void Remove() {
    closeFd();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool taken_ = false;
  bool createFailed_ = false;
  bool saveFailed_ = false;
  int fd_ = -1;
  std::string path_;
};

// A pack the import's limits or path rules refuse is the client's to mend: 422, since the form
// and the archive are well-formed but their content is refused (413 would speak of the request's
// size, which is not what the limits measure). Any other failure is the server's.
int failureStatus(const base::Error& err) { return importer::IsRefusal(err) ? 422 : 500; }

// The archive a URL import downloaded; removed with the request.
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

// The steps of an import request; the caller removes the temporary archives afterwards.
awaitable<void> importSteps(const ModpackHandler& h, http::ResponseWriter& w, http::Request& r,
                            UploadArchive& upload, DownloadedArchive& downloaded) {
  http::multipart::Limits limits;
  limits.MaxMemory = kMaxMemory;
  limits.Sink = &upload;
  // Only the first file part "file" is of use; others would only take memory or disk.
  limits.DropFilesNotTaken = true;
  auto parser = http::multipart::Parser::ForContentType(r.Header("Content-Type"), limits);
  if (!parser) {
    http::WriteError(w, "File too large", 400);
    co_return;
  }
  auto form = co_await http::multipart::ReadForm(
      *parser, [&r](std::span<char> buf) { return r.ReadSome(buf); }, &h.Pools.Blocking);
  if (!form) {
    http::WriteError(w, "File too large", 400);
    co_return;
  }
  auto field = [&](std::string_view key) {
    if (auto q = r.Query(key)) return std::move(*q);
    return std::string(form->FirstValue(key));
  };

  std::string importerType = field("importerType");
  std::string importMethod = field("importMethod");
  std::string sourceURL = field("sourceUrl");
  const char* storageEnv = std::getenv("MODPACKS_STORAGE_PATH");
  std::string storagePath = storageEnv != nullptr ? storageEnv : "";

  std::unique_ptr<importer::ModpackImporter> imp;
  importer::CurseForgeImporter* curseForge = nullptr;
  if (importerType == "simple") {
    imp = std::make_unique<importer::SimpleZipImporter>(storagePath, h.ImportSettings.Limits);
  } else if (importerType == "modrinth") {
    imp = std::make_unique<importer::ModrinthImporter>(storagePath, h.ImportSettings);
  } else if (importerType == "curseforge") {
    const char* key = std::getenv("CURSEFORGE_API_KEY");
    if (key == nullptr || *key == '\0') {
      http::WriteError(w, "CurseForge API key is not configured on the server", 500);
      co_return;
    }
    auto cf = std::make_unique<importer::CurseForgeImporter>(
        storagePath, key, h.CurseForgeAPIOrigin, h.ImportSettings);
    curseForge = cf.get();
    imp = std::move(cf);
  } else {
    http::WriteError(w, "Invalid importer type", 400);
    co_return;
  }

  std::string archivePath;
  if (importMethod == "file") {
    if (!upload.Taken()) {
      http::WriteError(w, "Invalid file upload", 400);
      co_return;
    }
    if (upload.CreateFailed()) {
      http::WriteError(w, "Could not create temp file", 500);
      co_return;
    }
    if (upload.SaveFailed()) {
      http::WriteError(w, "Could not save temp file", 500);
      co_return;
    }
    archivePath = upload.Path();
  } else if (importMethod == "url") {
    if (curseForge == nullptr) {
      http::WriteError(w, "Importer type does not support URL import", 400);
      co_return;
    }
    auto path = co_await base::Offload(h.Pools.Blocking, [curseForge, &sourceURL] {
      return curseForge->DownloadModpackFromURL(sourceURL);
    });
    if (!path) {
      http::WriteError(w, fmt::format("Failed to download from URL: {}", path.error().Text()),
                       failureStatus(path.error()));
      co_return;
    }
    downloaded.Path = std::move(*path);
    archivePath = downloaded.Path;
  } else {
    http::WriteError(w, "Invalid import method", 400);
    co_return;
  }

  // From the first store write until the rows are committed, janitor runs wait.
  auto guard = co_await h.JanitorService.GuardImport(r.Ctx());
  if (!guard) {
    http::WriteError(w, fmt::format("Import failed: {}", guard.error().Text()), 500);
    co_return;
  }
  auto files = co_await base::Offload(h.Pools.Blocking,
                                      [&imp, &archivePath] { return imp->Import(archivePath); });
  if (!files) {
    co_await guard->Release();
    http::WriteError(w, fmt::format("Import failed: {}", files.error().Text()),
                     failureStatus(files.error()));
    co_return;
  }

  models::Modpack modpack;
  modpack.Name = field("name");
  modpack.DisplayName = field("displayName");
  modpack.MinecraftVersion = field("mcVersion");
  auto saved = co_await h.ModpackRepo.CreateModpackTx(r.Ctx(), modpack, *files);
  co_await guard->Release();
  if (!saved) {
    http::WriteError(w, fmt::format("Database save failed: {}", saved.error().Text()), 500);
    co_return;
  }

  w.WriteHeader(201);
  w.Write(fmt::format("Modpack '{}' imported successfully with {} files.", modpack.DisplayName,
                      files->size()));

  // The run outlives the request and is never cancelled.
  asio::co_spawn(co_await asio::this_coro::executor,
                 h.JanitorService.CleanOrphanedFiles(base::Context::Background()), asio::detached);
}

}  // namespace

awaitable<void> ModpackHandler::ImportModpack(http::ResponseWriter& w, http::Request& r) const {
  UploadArchive upload;
  DownloadedArchive downloaded;
  co_await importSteps(*this, w, r, upload, downloaded);
  // Removing a large file takes a while; not on an I/O thread.
  co_await base::Offload(Pools.Blocking, [&upload, &downloaded] {
    upload.Remove();
    downloaded.Remove();
    return 0;
  });
}

}  // namespace api
