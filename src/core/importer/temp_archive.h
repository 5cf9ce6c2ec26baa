#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"

namespace importer {

// A new, empty "modpack-<digits>.zip" in `tempDir`, or when that is empty in the system's temporary
// directory ($TMPDIR, else /tmp), created exclusively with mode 0600: the open descriptor and the
// path. The caller removes it.
base::Result<std::pair<int, std::string>> CreateTempArchive(std::string_view tempDir = {});

}  // namespace importer
