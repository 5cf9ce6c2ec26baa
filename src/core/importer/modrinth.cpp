#include "core/importer/modrinth.h"

#include "core/importer/common.h"
#include "lib/json/decode.h"
#include "lib/log/log.h"
#include "lib/zip/zip.h"

namespace importer {

namespace {
constexpr std::string_view OverridesPrefix = "overrides/";
}

ModrinthImporter::ModrinthImporter(std::string storagePath)
    : ModrinthImporter(std::move(storagePath), http::Client(DownloadTimeout)) {}

ModrinthImporter::ModrinthImporter(std::string storagePath, http::Client httpClient)
    : StoragePath(std::move(storagePath)), HTTPClient(std::move(httpClient)) {}

base::Result<StoredFile> ModrinthImporter::downloadAndProcessFile(const std::string& url) {
  FileStore store(StoragePath);
  return downloadAndProcessFile(url, store);
}

base::Result<StoredFile> ModrinthImporter::downloadAndProcessFile(const std::string& url,
                                                                  FileStore& store) {
  return detail::downloadAndProcessFile(HTTPClient, store, url);
}

base::Result<std::vector<models::ModpackFile>> ModrinthImporter::Import(
    const std::string& archivePath) {
  return ImportWithBatch(StoragePath,
                         [&](FileStore& store) { return importInto(archivePath, store); });
}

base::Result<std::vector<models::ModpackFile>> ModrinthImporter::importInto(
    const std::string& archivePath, FileStore& store) {
  auto archive = zip::Archive::Open(archivePath);
  if (!archive) return base::Fail(archive.error());

  const zip::Entry* indexEntry = archive->Find("modrinth.index.json");
  if (indexEntry == nullptr) return base::Fail("modrinth.index.json not found in archive");
  ModrinthIndex index;
  {
    auto reader = archive->OpenEntry(*indexEntry);
    if (!reader) return base::Fail(reader.error());
    auto text = detail::readEntry(*reader, detail::MaxIndexBytes);
    if (!text) return base::Fail(base::Wrap("failed to parse modrinth.index.json", text.error()));
    auto decoded = json::DecodeFirst<ModrinthIndex>(*text);
    if (!decoded)
      return base::Fail(base::Wrap("failed to parse modrinth.index.json", decoded.error()));
    index = std::move(*decoded);
  }

  // Every path the launcher would write is checked before anything is downloaded or stored.
  // Unsupported files and files without a download address are never written.
  for (const auto& file : index.Files) {
    if (file.Env.Client == "unsupported" || file.Downloads.empty()) continue;
    if (auto r = zip::CheckRelativePath(file.Path); !r) return base::Fail(r.error());
  }
  auto overrides = detail::overrideEntries(*archive, OverridesPrefix);
  if (!overrides) return base::Fail(overrides.error());

  std::vector<models::ModpackFile> out;
  for (const auto& file : index.Files) {
    if (file.Env.Client == "unsupported") continue;
    if (file.Downloads.empty()) {
      logging::Printf("Modrinth Importer: WARN - No download URLs for file '{}', skipping.",
                      file.Path);
      continue;
    }
    const std::string& url = file.Downloads.front();
    logging::Printf("Modrinth Importer: Downloading '{}' from {}", file.Path, url);
    auto stored = downloadAndProcessFile(url, store);
    if (!stored) {
      logging::Printf("Modrinth Importer: WARN - Failed to download/process '{}': {}", file.Path,
                      stored.error());
      continue;
    }
    if (!file.Hashes.Sha1.empty() && file.Hashes.Sha1 != stored->Hash)
      logging::Printf(
          "Modrinth Importer: WARN - Hash mismatch for '{}'. Index SHA1: {}, Calculated: {}",
          file.Path, file.Hashes.Sha1, stored->Hash);
    out.push_back(models::ModpackFile{
        .ModpackID = 0,
        .RelativePath = file.Path,
        .FileHash = std::move(stored->Hash),
        .FileSize = stored->Size,
        .DownloadURL = url,
    });
  }

  if (auto r = detail::storeOverrides(*archive, *overrides, OverridesPrefix, store, out); !r)
    return base::Fail(r.error());
  return out;
}

}  // namespace importer
