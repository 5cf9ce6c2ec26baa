#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/importer/importer.h"
#include "core/importer/store.h"
#include "lib/base/error.h"
#include "lib/zip/zip.h"
#include "models/modpack.h"

namespace importer {

// A readable byte stream: fills up to out.size() bytes and returns how many, 0 at the end.
using ByteReader = std::function<base::Result<std::size_t>(std::span<char> out)>;

// Takes every file of the archive unchanged: each non-directory entry becomes one ModpackFile
// under its own name, in central-directory order. An archive beyond Limits.Archive, or with
// names the launcher could not write side by side, is refused before anything is stored.
class SimpleZipImporter : public ModpackImporter {
 public:
  explicit SimpleZipImporter(std::string storagePath, ImportLimits limits = {})
      : StoragePath(std::move(storagePath)), Limits(std::move(limits)) {}

  base::Result<std::vector<models::ModpackFile>> Import(const std::string& archivePath) override;

  // The store's write operation: streams the content through SHA-1 into the store in pieces of
  // ChunkBytes (never holding the whole file) and returns its digest and size. A read failure is
  // returned unchanged; a store failure is "failed to save file <digest>: <cause>".
  base::Result<StoredFile> processFile(const ByteReader& read) const;
  base::Result<StoredFile> processFile(zip::EntryReader& entry) const;

  std::string StoragePath;
  ImportLimits Limits;
};

}  // namespace importer
