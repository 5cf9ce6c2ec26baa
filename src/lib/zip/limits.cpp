/*
 * Refuses archives that have too many entries or expand too far. OpenWithin first reads the entry
 * count from the raw end records, so an oversized archive can be turned away before Archive::Open
 * runs, and then passes the opened archive to CheckLimits. That tests the entry list for count,
 * total size and compression ratio, using the sizes the entries state and unpacking nothing.
 * Refusals carry ErrLimit.
 */
#include "lib/zip/limits.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/zip/paths.h"

namespace zip {

namespace {

// Fixed sizes of the ZIP end records. The classic one has to be searched for, since a comment of
// up to 65535 bytes may follow it.
constexpr std::size_t kEocdBytes = 22;
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kLocatorBytes = 20;
constexpr std::size_t kEocd64Bytes = 56;

std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool readAt(int fd, std::uint64_t offset, unsigned char* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The entry count the end records state, the larger of the classic and the ZIP64 one; nothing
// when they cannot be found (libzip then says what is wrong with the archive).
std::optional<std::uint64_t> declaredEntries(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  off_t end = ::lseek(fd, 0, SEEK_END);
  // A failed lseek gives -1 and leaves here too.
  if (end < static_cast<off_t>(kEocdBytes)) return std::nullopt;
  auto fileSize = static_cast<std::uint64_t>(end);
  std::size_t tail =
      static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEocdBytes + kMaxComment));
  std::vector<unsigned char> buf(tail);
  std::uint64_t tailStart = fileSize - tail;
  if (!readAt(fd, tailStart, buf.data(), tail)) return std::nullopt;
  // Scans backwards from the last place a whole record fits. With tail = 22 the index starts at 1
  // and the body sees only 0; the size check above keeps tail at 22 or more, so nothing wraps.
  for (std::size_t i = tail - kEocdBytes + 1; i-- > 0;) {
    if (std::memcmp(&buf[i], "PK\x05\x06", 4) != 0) continue;
    std::uint64_t count = little(&buf[i + 10], 2);
    std::uint64_t at = tailStart + i;
    // Too close to the start for a locator, and at - kLocatorBytes would wrap.
    if (at < kLocatorBytes) return count;
    unsigned char locator[kLocatorBytes];
    if (!readAt(fd, at - kLocatorBytes, locator, kLocatorBytes) ||
        std::memcmp(locator, "PK\x06\x07", 4) != 0)
      return count;
    unsigned char eocd64[kEocd64Bytes];
    if (!readAt(fd, little(locator + 8, 8), eocd64, kEocd64Bytes) ||
        std::memcmp(eocd64, "PK\x06\x06", 4) != 0)
      return count;
    // The classic field has 16 bits and tops out at 65535, so for 70000 entries the ZIP64 count
    // wins.
    return std::max(count, little(eocd64 + 32, 8));
  }
  return std::nullopt;
}

base::Error refuse(std::string text) { return base::Error::WithCause(std::move(text), ErrLimit); }

base::Result<void> checkCount(std::uint64_t count, const Limits& limits) {
  if (count <= limits.MaxEntries) return {};
  return base::Fail(refuse(fmt::format("zip: the archive has {} entries, more than the limit of {}",
                                       count, limits.MaxEntries)));
}

// Whether `size` bytes from `compressed` bytes break the ratio (a product that overflows does).
bool tooDense(std::uint64_t size, std::uint64_t compressed, const Limits& limits) {
  if (size <= limits.RatioFloorBytes) return false;
  if (compressed == 0) return true;
  std::uint64_t bound = 0;
  // An overflowing product exceeds every 64-bit size, so the ratio holds. Otherwise 1000 bytes at
  // a MaxRatio of 100 allow up to 100000.
  if (__builtin_mul_overflow(compressed, limits.MaxRatio, &bound)) return false;
  return size > bound;
}

}  // namespace

base::Result<void> CheckLimits(const Archive& archive, const Limits& limits) {
  const auto& entries = archive.Entries();
  if (auto r = checkCount(entries.size(), limits); !r) return r;
  std::uint64_t total = 0, compressed = 0;
  for (const Entry& e : entries) {
    // Pinned at the maximum, as a wrapped sum could look small and pass.
    if (__builtin_add_overflow(total, e.Size, &total)) total = UINT64_MAX;
    if (__builtin_add_overflow(compressed, e.CompressedSize, &compressed)) compressed = UINT64_MAX;
    if (tooDense(e.Size, e.CompressedSize, limits))
      return base::Fail(refuse(fmt::format(
          "zip: entry {} expands from {} to {} bytes, more than {} times its compressed size",
          detail::QuotePath(e.Name), e.CompressedSize, e.Size, limits.MaxRatio)));
  }
  if (total > limits.MaxTotalBytes)
    return base::Fail(refuse(
        fmt::format("zip: the archive's entries hold {} bytes uncompressed, more than the limit "
                    "of {}",
                    total, limits.MaxTotalBytes)));
  // Catches many small entries that each stay under the floor: with a floor of 1000 and a ratio of
  // 10, five entries of 900 bytes from 10 pass singly, but 4500 from 50 exceeds 500.
  if (tooDense(total, compressed, limits))
    return base::Fail(refuse(fmt::format(
        "zip: the archive's entries expand from {} to {} bytes, more than {} times their "
        "compressed size",
        compressed, total, limits.MaxRatio)));
  return {};
}

base::Result<Archive> OpenWithin(const std::filesystem::path& path, const Limits& limits) {
  if (auto count = declaredEntries(path))
    if (auto r = checkCount(*count, limits); !r) return base::Fail(r.error());
  auto archive = Archive::Open(path);
  if (!archive) return archive;
  // Counts again, because the end records may state fewer entries than the archive holds.
  if (auto r = CheckLimits(*archive, limits); !r) return base::Fail(r.error());
  return archive;
}

}  // namespace zip
