#pragma once

#include <string>
#include <vector>

#include "core/importer/importer.h"
#include "core/importer/store.h"
#include "lib/base/error.h"
#include "lib/zip/zip.h"
#include "models/modpack.h"

namespace importer {

// Takes every file of the archive unchanged: each non-directory entry becomes one ModpackFile
// under its own name, in central-directory order. An archive beyond Limits.Archive, or with
// names the launcher could not write side by side, is refused before anything is stored.
class SimpleZipImporter : public ModpackImporter {
 public:
  explicit SimpleZipImporter(std::string storagePath, ImportLimits limits = {})
      : StoragePath(std::move(storagePath)), Limits(std::move(limits)) {}

  base::Result<std::vector<models::ModpackFile>> Import(const std::string& archivePath) override;

  // Stores one file's content (FileStore::Put) and returns its digest and size: on its own, on
  // disk under its name when it returns; or as a step of Import, into the import's batch.
  base::Result<StoredFile> processFile(const ByteReader& read) const;
  base::Result<StoredFile> processFile(zip::EntryReader& entry) const;
  base::Result<StoredFile> processFile(zip::EntryReader& entry, FileStore& store) const;

  std::string StoragePath;
  ImportLimits Limits;
};

}  // namespace importer
