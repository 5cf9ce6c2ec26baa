#pragma once

// Steps that the CurseForge and Modrinth importers share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/importer/importer.h"
#include "core/importer/store.h"
#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/json/decode.h"
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"
#include "models/modpack.h"

namespace importer::detail {

// Index documents (manifest.json, modrinth.index.json) are read whole; one beyond this size is
// refused rather than inflated into memory.
inline constexpr std::size_t MaxIndexBytes = std::size_t{64} << 20;

// An entry's whole content, at most `limit` bytes.
base::Result<std::string> readEntry(zip::EntryReader& reader, std::size_t limit);

// The archive's index document `name` (manifest.json, modrinth.index.json), decoded.
template <class Index>
base::Result<Index> readIndex(const zip::Archive& archive, const std::string& name) {
  const zip::Entry* entry = archive.Find(name);
  if (entry == nullptr) return base::Fail(name + " not found in archive");
  auto reader = archive.OpenEntry(*entry);
  if (!reader) return base::Fail(reader.error());
  auto text = readEntry(*reader, MaxIndexBytes);
  if (!text) return base::Fail(base::Wrap("failed to parse " + name, text.error()));
  auto decoded = json::DecodeFirst<Index>(*text);
  if (!decoded) return base::Fail(base::Wrap("failed to parse " + name, decoded.error()));
  return std::move(*decoded);
}

// The non-directory entries whose names begin with `prefix`, in central-directory order, each
// with a safe remainder (the relative path it is listed under). Every remainder, directories'
// too, goes into `paths`, which refuses two that clash.
base::Result<std::vector<const zip::Entry*>> overrideEntries(const zip::Archive& archive,
                                                             std::string_view prefix,
                                                             zip::PathSet& paths);

// The recorded sizes of `entries`, summed (saturating).
std::uint64_t entriesBytes(const std::vector<const zip::Entry*>& entries);

// Refuses (ErrTooLarge) an import whose files declare more than its limit.
base::Result<void> checkImportBytes(std::uint64_t declared, const ImportLimits& limits);

// Stores each entry in `store` and appends its ModpackFile, named by the remainder after
// `prefix`; tells `listener` (if any) of the stage and of each stored file. Opening and storing
// failures are returned unchanged; once `stop` is cancelled, ErrImportStopped.
base::Result<void> storeOverrides(const zip::Archive& archive,
                                  const std::vector<const zip::Entry*>& entries,
                                  std::string_view prefix, FileStore& store,
                                  std::vector<models::ModpackFile>& out, const base::Context& stop,
                                  ProgressListener* listener = nullptr);

// Stores one entry's content in `store`, ending with ErrImportStopped between two of its pieces
// once `stop` is cancelled.
base::Result<StoredFile> storeEntry(FileStore& store, zip::EntryReader& entry,
                                    const base::Context& stop);

// GET `url` through `client` (blocking); a 200 answer's body streams into `store`, each piece
// told to `listener` (if any) as downloaded. A transport failure is returned unchanged, another
// status gives "bad status downloading file: <status>". A body beyond `maxBytes` ends the
// download (ErrTooLarge), one beyond its declared size or that differs from its declared digests
// is never stored (ErrMismatch). Once `stop` is cancelled the transfer aborts with
// ErrImportStopped.
base::Result<StoredFile> downloadAndProcessFile(const http::Client& client, FileStore& store,
                                                const std::string& url,
                                                const DeclaredFile& declared,
                                                std::uint64_t maxBytes, const base::Context& stop,
                                                ProgressListener* listener = nullptr);

// The downloads of one import into its store. Each may store at most the download limit and what
// is left of the import's limit beside `archiveBytes` (the files the import takes from its
// archive), so that downloads without a declared size still keep the whole import within it.
class Downloads {
 public:
  Downloads(const http::Client& client, FileStore& store, const ImportLimits& limits,
            std::uint64_t archiveBytes, const base::Context& stop, ProgressListener* listener)
      : client_(client),
        store_(store),
        maxDownloadBytes_(limits.MaxDownloadBytes),
        left_(limits.MaxImportBytes - archiveBytes),
        stop_(stop),
        listener_(listener) {}

  // downloadAndProcessFile, limited to what is left, which what it stores then reduces.
  base::Result<StoredFile> Get(const std::string& url, const DeclaredFile& declared);

 private:
  const http::Client& client_;
  FileStore& store_;
  std::uint64_t maxDownloadBytes_;
  std::uint64_t left_;
  const base::Context& stop_;
  ProgressListener* listener_;
};

}  // namespace importer::detail
