#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "models/modpack.h"

namespace importer {

// Overall time limits of the two HTTP clients an import uses: API calls, and downloads of mod
// files and modpack archives.
inline constexpr std::chrono::seconds APITimeout{30};
inline constexpr std::chrono::seconds DownloadTimeout{600};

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
};

}  // namespace importer
