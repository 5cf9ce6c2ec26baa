#include "core/importer/temp_archive.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/importer/importer.h"

namespace importer {

base::Result<std::pair<int, std::string>> CreateTempArchive(std::string_view tempDir) {
  std::string dir(tempDir);
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fmt::format("{}/modpack-{}.zip", dir, rng());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST)
      return base::Fail(base::Error::WithCause(
          fmt::format("open {}: {}", path, std::generic_category().message(errno)), ErrLocalFiles));
  }
  return base::Fail(base::Error::WithCause(fmt::format("open {}/modpack-*.zip: file exists", dir),
                                           ErrLocalFiles));
}

}  // namespace importer
