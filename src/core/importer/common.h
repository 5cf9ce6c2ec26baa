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
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"
#include "models/modpack.h"

namespace importer::detail {

// Index documents (manifest.json, modrinth.index.json) are read whole; one beyond this size is
// refused rather than inflated into memory.
inline constexpr std::size_t MaxIndexBytes = std::size_t{64} << 20;

// An entry's whole content, at most `limit` bytes.
base::Result<std::string> readEntry(zip::EntryReader& reader, std::size_t limit);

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
// `prefix`. Opening and storing failures are returned unchanged; once `stop` is cancelled,
// ErrImportStopped.
base::Result<void> storeOverrides(const zip::Archive& archive,
                                  const std::vector<const zip::Entry*>& entries,
                                  std::string_view prefix, FileStore& store,
                                  std::vector<models::ModpackFile>& out, const base::Context& stop);

// Stores one entry's content in `store`, ending with ErrImportStopped between two of its pieces
// once `stop` is cancelled.
base::Result<StoredFile> storeEntry(FileStore& store, zip::EntryReader& entry,
                                    const base::Context& stop);

// GET `url` through `client` (blocking); a 200 answer's body streams into `store`. A transport
// failure is returned unchanged, another status gives "bad status downloading file: <status>".
// A body beyond `maxBytes` ends the download (ErrTooLarge), one beyond its declared size or that
// differs from its declared digests is never stored (ErrMismatch). Once `stop` is cancelled the
// transfer aborts with ErrImportStopped.
base::Result<StoredFile> downloadAndProcessFile(const http::Client& client, FileStore& store,
                                                const std::string& url,
                                                const DeclaredFile& declared,
                                                std::uint64_t maxBytes, const base::Context& stop);

}  // namespace importer::detail
