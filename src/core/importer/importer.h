#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/http/address_filter.h"
#include "lib/zip/limits.h"
#include "models/modpack.h"

namespace importer {

// What Import fails with once its Stop context is cancelled.
inline const base::Error ErrImportStopped{"import stopped"};

// Overall time limits of the two HTTP clients an import uses: API calls, and downloads of mod
// files and modpack archives.
inline constexpr std::chrono::seconds APITimeout{30};
inline constexpr std::chrono::seconds DownloadTimeout{600};

// Causes of an import's refusals, reachable with base::Is.
// A download, or all the files of one import, larger than its limit.
inline const base::Error ErrTooLarge{"larger than the import limits allow"};
// A download whose size or digest is not the one the pack declares.
inline const base::Error ErrMismatch{"download differs from what the pack declares"};

// Size limits of an import; the defaults are far beyond any real modpack (single mods are
// rarely over 100 MiB, whole packs a few GiB).
struct ImportLimits {
  // One download: a mod file, or a modpack archive fetched from a project page.
  std::uint64_t MaxDownloadBytes = std::uint64_t{4} << 30;
  // Everything one import stores: downloads and files taken from the archive.
  std::uint64_t MaxImportBytes = std::uint64_t{32} << 30;
  // What the archive itself may hold.
  zip::Limits Archive{};
};

// What a pack declares about a file it names for download; a part left empty is not declared.
// A download that differs from a declared part is never stored (ErrMismatch).
struct DeclaredFile {
  std::optional<std::int64_t> Size;
  std::string Sha1;    // hexadecimal, either letter case
  std::string Sha512;  // hexadecimal, either letter case
};

// What the import endpoint builds its importers with.
struct ImportSettings {
  ImportLimits Limits;
  // Where downloads that pack contents name (mod files, modpack archives) may connect: public
  // addresses, and the networks this filter allows (DOWNLOAD_ALLOW_NETWORKS). The CurseForge API
  // is the platform's own configured peer and is not filtered.
  std::shared_ptr<const http::AddressFilter> Downloads = std::make_shared<http::AddressFilter>();
};

// Whether an import's failure is the archive's or the pack's fault (a refusal by the limits or
// path rules above, or a download the filter refused), rather than the server's.
bool IsRefusal(const base::Error& err);

// Turns a ZIP archive on local disk into a modpack's list of files, placing every file's content
// in the content-addressed store on the way. An importer is built for one request and used once.
//
// Import blocks: it reads the archive, writes the store and runs libcurl transfers on the calling
// thread. Run it through base::Offload(pools.Blocking, ...), never on an I/O thread.
class ModpackImporter {
 public:
  virtual ~ModpackImporter() = default;

  // The archive is only read; removing it is the caller's business. On an error no list is
  // returned, and what was stored before the error stays in the store.
  virtual base::Result<std::vector<models::ModpackFile>> Import(const std::string& archivePath) = 0;

  // Cancelled when the import is to end early (its request ended, or shutdown cut it off):
  // transfers under way abort, no further piece is stored, and the operation under way fails
  // with ErrImportStopped instead of going on without the file.
  base::Context Stop = base::Context::Background();
};

}  // namespace importer
