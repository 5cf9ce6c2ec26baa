#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/files/temp_file.h"

namespace importer {

// A new, empty "modpack-<digits>.zip" in `dir`, created exclusively with mode 0600. It is removed
// with the returned value unless its name is kept.
base::Result<files::TempFile> CreateTempArchive(const std::string& dir);

}  // namespace importer
