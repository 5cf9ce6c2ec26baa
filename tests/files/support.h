#pragma once

// File helpers for the lib/files tests, beside the shared scratch directory.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>

#include "support/temp_dir.h"

namespace filestest {

namespace fs = std::filesystem;

using testsupport::List;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Descriptors this process has open.
inline std::size_t OpenFds() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

inline mode_t Mode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace filestest
