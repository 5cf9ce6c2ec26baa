/*
 * Turns a Modrinth modpack archive into a list of stored files, using download addresses from
 * modrinth.index.json, so no API lookup is needed. Import hands a batch store to importInto, which
 * goes over the index twice: first to check paths and add up declared sizes, then, once the
 * overrides and the total are accepted too, to download. A file that fails to download is logged
 * and skipped, while a bad path, an exceeded total, a stop or a failed override ends the import.
 */
#include "core/importer/modrinth.h"

#include <algorithm>

#include "core/importer/common.h"
#include "lib/log/log.h"
#include "lib/zip/limits.h"
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"

namespace importer {

namespace {
constexpr std::string_view OverridesPrefix = "overrides/";
}

ModrinthImporter::ModrinthImporter(std::string storagePath, ImportSettings settings)
    : ModrinthImporter(std::move(storagePath),
                       http::Client(http::ClientOptions{.Timeout = DownloadTimeout,
                                                        .Destinations = settings.Downloads}),
                       settings.Limits) {}

ModrinthImporter::ModrinthImporter(std::string storagePath, http::Client httpClient,
                                   ImportLimits limits)
    : StoragePath(std::move(storagePath)),
      HTTPClient(std::move(httpClient)),
      Limits(std::move(limits)) {}

base::Result<std::vector<models::ModpackFile>> ModrinthImporter::Import(
    const std::string& archivePath) {
  return ImportWithBatch(StoragePath,
                         [&](FileStore& store) { return importInto(archivePath, store); });
}

base::Result<std::vector<models::ModpackFile>> ModrinthImporter::importInto(
    const std::string& archivePath, FileStore& store) {
  auto archive = zip::OpenWithin(archivePath, Limits.Archive);
  if (!archive) return base::Fail(archive.error());

  auto read = detail::readIndex<ModrinthIndex>(*archive, "modrinth.index.json");
  if (!read) return base::Fail(read.error());
  const ModrinthIndex& index = *read;

  // Every path the launcher would write, and the sizes the pack declares, are checked before
  // anything is downloaded or stored. Unsupported files and files without a download address
  // are never written.
  zip::PathSet paths;
  std::uint64_t declared = 0;
  for (const auto& file : index.Files) {
    // The download loop leaves out the same files. The two conditions must stay in step, or a file
    // could be stored whose path and size were not checked here.
    if (file.Env.Client == "unsupported" || file.Downloads.empty()) continue;
    if (auto r = zip::CheckRelativePath(file.Path); !r) return base::Fail(r.error());
    if (auto r = paths.AddFile(file.Path); !r) return base::Fail(r.error());
    // An absent or negative size counts as 0; cast directly, a negative one would turn into a huge
    // unsigned number.
    auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(file.FileSize.value_or(0), 0));
    // The sum sticks at the maximum on overflow, since a wrapped, small value could pass the limit
    // check.
    if (__builtin_add_overflow(declared, size, &declared)) declared = UINT64_MAX;
  }
  // The listed files are already in paths, so override entries can be checked against them.
  auto overrides = detail::overrideEntries(*archive, OverridesPrefix, paths);
  if (!overrides) return base::Fail(overrides.error());
  std::uint64_t overrideBytes = detail::entriesBytes(*overrides);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(declared, overrideBytes, &total)) total = UINT64_MAX;
  if (auto r = detail::checkImportBytes(total, Limits); !r) return base::Fail(r.error());

  // Gets overrideBytes and not total, which already includes the sizes declared for the downloads
  // themselves.
  detail::Downloads downloads(HTTPClient, store, Limits, overrideBytes, Stop, Listener);
  if (Listener) {
    std::int64_t listed = 0;
    // Files without an address are counted because the loop below reports them as skipped. With
    // three files, one unsupported and one without an address, and five overrides, listed is 2 and
    // the total 7.
    for (const auto& file : index.Files)
      if (file.Env.Client != "unsupported") ++listed;
    Listener->SetFilesTotal(listed + static_cast<std::int64_t>(overrides->size()));
    if (listed > 0) Listener->Enter(ImportStage::Downloading);
  }
  std::vector<models::ModpackFile> out;
  for (const auto& file : index.Files) {
    if (file.Env.Client == "unsupported") continue;
    if (file.Downloads.empty()) {
      logging::Printf("Modrinth Importer: WARN - No download URLs for file '{}', skipping.",
                      file.Path);
      if (Listener) Listener->FileSkipped();
      continue;
    }
    // Only the first address is tried; if it fails, the file is skipped even when the index names
    // others.
    const std::string& url = file.Downloads.front();
    logging::Printf("Modrinth Importer: Downloading '{}' from {}", file.Path, url);
    auto stored =
        downloads.Get(url, DeclaredFile{file.FileSize, file.Hashes.Sha1, file.Hashes.Sha512});
    // A file given up because the import is to stop is no file to skip.
    if (!stored && base::Is(stored.error(), ErrImportStopped)) return base::Fail(stored.error());
    if (!stored) {
      logging::Printf("Modrinth Importer: WARN - Failed to download/process '{}': {}", file.Path,
                      stored.error());
      if (Listener) Listener->FileSkipped();
      continue;
    }
    // Only the letter case can differ here: the content matched the digest.
    if (!file.Hashes.Sha1.empty() && file.Hashes.Sha1 != stored->Hash)
      logging::Printf(
          "Modrinth Importer: WARN - Hash mismatch for '{}'. Index SHA1: {}, Calculated: {}",
          file.Path, file.Hashes.Sha1, stored->Hash);
    // The hash recorded is the store's own, not the index's spelling of it. It is moved out here,
    // so the comparison above has to come first.
    out.push_back(models::ModpackFile{
        .ModpackID = 0,
        .RelativePath = file.Path,
        .FileHash = std::move(stored->Hash),
        .FileSize = stored->Size,
        .DownloadURL = url,
    });
    if (Listener) Listener->FileStored();
  }

  // Runs last, so a failed override discards the list even when every download succeeded.
  if (auto r =
          detail::storeOverrides(*archive, *overrides, OverridesPrefix, store, out, Stop, Listener);
      !r)
    return base::Fail(r.error());
  return out;
}

}  // namespace importer
