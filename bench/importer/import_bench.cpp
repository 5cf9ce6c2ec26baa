// Imports one archive into a store with SimpleZipImporter and prints one line of figures:
//   files=<n> bytes=<content bytes> seconds=<wall time> maxrss_kib=<peak RSS> largest=<bytes>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/importer/simple_zip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: import_bench ARCHIVE STORE\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto files = importer::SimpleZipImporter(argv[2]).Import(argv[1]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!files) {
    std::fprintf(stderr, "import failed: %s\n", files.error().Text().c_str());
    return 1;
  }
  std::int64_t bytes = 0, largest = 0;
  for (const auto& f : *files) {
    bytes += f.FileSize;
    largest = std::max(largest, f.FileSize);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("files=%zu bytes=%lld seconds=%.3f maxrss_kib=%ld largest=%lld\n", files->size(),
              static_cast<long long>(bytes), seconds, ru.ru_maxrss,
              static_cast<long long>(largest));
  return 0;
}
