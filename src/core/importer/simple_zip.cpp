#include "core/importer/simple_zip.h"

#include <fmt/core.h>

#include <memory>

namespace importer {

base::Result<StoredFile> SimpleZipImporter::processFile(const ByteReader& read) const {
  StoreWriter writer(StoragePath);
  std::unique_ptr<char[]> buf(new char[ChunkBytes]);
  for (;;) {
    if (Stop.Cancelled()) return base::Fail(ErrImportStopped);
    auto n = read(std::span<char>(buf.get(), ChunkBytes));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    writer.Write(std::string_view(buf.get(), *n));
  }
  return writer.Commit();
}

base::Result<StoredFile> SimpleZipImporter::processFile(zip::EntryReader& entry) const {
  return processFile([&entry](std::span<char> out) { return entry.Read(out); });
}

base::Result<std::vector<models::ModpackFile>> SimpleZipImporter::Import(
    const std::string& archivePath) {
  auto archive = zip::Archive::Open(archivePath);
  if (!archive) return base::Fail(archive.error());

  // Every name is checked before anything is stored: the launcher writes each file at its name.
  std::vector<const zip::Entry*> files;
  for (const auto& entry : archive->Entries()) {
    if (entry.IsDir()) continue;
    if (auto r = zip::CheckRelativePath(entry.Name); !r) return base::Fail(r.error());
    files.push_back(&entry);
  }

  std::vector<models::ModpackFile> out;
  out.reserve(files.size());
  for (const zip::Entry* entry : files) {
    auto reader = archive->OpenEntry(*entry);
    if (!reader)
      return base::Fail(
          base::Wrap(fmt::format("failed to open file in zip {}", entry->Name), reader.error()));
    auto stored = processFile(*reader);
    if (!stored)
      return base::Fail(
          base::Wrap(fmt::format("failed to process file {}", entry->Name), stored.error()));
    out.push_back(models::ModpackFile{
        .ModpackID = 0,
        .RelativePath = entry->Name,
        .FileHash = std::move(stored->Hash),
        .FileSize = stored->Size,
        .DownloadURL = "",
    });
  }
  return out;
}

}  // namespace importer
