#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "lib/base/error.h"
#include "lib/zip/zip.h"

namespace zip {

// Cause of every refusal by the limits below, reachable with base::Is.
inline const base::Error ErrLimit{"zip: archive exceeds a limit"};

// What an archive from outside may hold. The defaults are far beyond any real modpack (the
// largest hold some tens of thousands of files and a few GiB) and stop archives that expand
// to much more than they weigh.
struct Limits {
  // Entries of the central directory, directories included.
  std::uint64_t MaxEntries = 100000;
  // Uncompressed size of all entries together, as recorded (the reader never yields more).
  std::uint64_t MaxTotalBytes = std::uint64_t{16} << 30;
  // Uncompressed size over compressed size, of an entry and of all entries together. Text
  // deflates some 3 to 20 times, runs of one byte over a thousand times.
  std::uint64_t MaxRatio = 200;
  // Entries, and archives, expanding to no more than this are not held to MaxRatio: a small
  // file of blanks costs nothing.
  std::uint64_t RatioFloorBytes = std::uint64_t{1} << 20;
};

// Opens the archive as Archive::Open does, refusing it (ErrLimit, with the figures in the text)
// when it breaks a limit. The entry count is read from the end-of-central-directory record
// before the central directory itself is read, so a hostile count costs no memory.
base::Result<Archive> OpenWithin(const std::filesystem::path& path, const Limits& limits);

// The checks on an archive already open: entry count, total size, compression ratios.
base::Result<void> CheckLimits(const Archive& archive, const Limits& limits);

}  // namespace zip
