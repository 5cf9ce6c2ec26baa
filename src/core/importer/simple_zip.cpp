/*
 * Turns a plain zip into a list of pack files in two passes: the first checks names and total size
 * while nothing is stored, the second streams each entry into the content store and records its
 * name, digest and size. Import runs both inside ImportWithBatch, so the batch is finished even
 * when a pass fails. Two of the processFile forms open a store of their own that places the file
 * at once; the third writes to the store the import shares.
 */
#include "core/importer/simple_zip.h"

#include <fmt/core.h>

#include "core/importer/common.h"
#include "lib/zip/limits.h"
#include "lib/zip/paths.h"

namespace importer {

base::Result<StoredFile> SimpleZipImporter::processFile(const ByteReader& read) const {
  FileStore store(StoragePath);
  return store.Put(read);
}

base::Result<StoredFile> SimpleZipImporter::processFile(zip::EntryReader& entry) const {
  FileStore store(StoragePath);
  return store.Put(entry);
}

base::Result<StoredFile> SimpleZipImporter::processFile(zip::EntryReader& entry,
                                                        FileStore& store) const {
  return detail::storeEntry(store, entry, Stop);
}

namespace {

base::Result<std::vector<models::ModpackFile>> importInto(const SimpleZipImporter& imp,
                                                          FileStore& store,
                                                          const std::string& archivePath) {
  auto archive = zip::OpenWithin(archivePath, imp.Limits.Archive);
  if (!archive) return base::Fail(archive.error());

  // Every name is checked before anything is stored: the launcher writes each file at its name.
  std::vector<const zip::Entry*> files;
  // Directories join the set as well, so file names are checked against them, though they yield no
  // ModpackFile.
  zip::PathSet paths;
  for (const auto& entry : archive->Entries()) {
    if (entry.IsDir()) {
      if (auto r = paths.AddDirectory(entry.Name); !r) return base::Fail(r.error());
      continue;
    }
    if (auto r = zip::CheckRelativePath(entry.Name); !r) return base::Fail(r.error());
    if (auto r = paths.AddFile(entry.Name); !r) return base::Fail(r.error());
    files.push_back(&entry);
  }
  // The archive's own limits bound its content; the import's may be set lower.
  if (auto r = detail::checkImportBytes(detail::entriesBytes(files), imp.Limits); !r)
    return base::Fail(r.error());

  std::vector<models::ModpackFile> out;
  out.reserve(files.size());
  for (const zip::Entry* entry : files) {
    // Stopping returns no list, yet the batch is still finished, so files stored up to here stay
    // in the store.
    if (imp.Stop.Cancelled()) return base::Fail(ErrImportStopped);
    auto reader = archive->OpenEntry(*entry);
    if (!reader)
      return base::Fail(
          base::Wrap(fmt::format("failed to open file in zip {}", entry->Name), reader.error()));
    auto stored = imp.processFile(*reader, store);
    if (!stored)
      return base::Fail(
          base::Wrap(fmt::format("failed to process file {}", entry->Name), stored.error()));
    // Two entries with equal content give two items with the same FileHash, backed by one stored
    // file.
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

}  // namespace

base::Result<std::vector<models::ModpackFile>> SimpleZipImporter::Import(
    const std::string& archivePath) {
  return ImportWithBatch(StoragePath,
                         [&](FileStore& store) { return importInto(*this, store, archivePath); });
}

}  // namespace importer
