/*
 * Creates the temporary zip file, readable and writable by its owner only.
 */
#include "core/importer/temp_archive.h"

namespace importer {

base::Result<files::TempFile> CreateTempArchive(const std::string& dir) {
  return files::TempFile::Create(dir, "modpack-*.zip", 0600);
}

}  // namespace importer
