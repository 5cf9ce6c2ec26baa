#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zipshim {
struct Archive;
struct File;
}  // namespace zipshim

// The namespace shares its name with libzip's own `struct zip`, so libzip is only ever included by
// the one source file that wraps it (libzip_shim.cpp).
namespace zip {

// Causes of the reader's refusals, reachable through any wrapping with base::Is.
inline const base::Error ErrFormat{"zip: not a valid zip archive"};
inline const base::Error ErrChecksum{"zip: checksum error"};
inline const base::Error ErrSize{"zip: entry size differs from its recorded size"};
inline const base::Error ErrMethod{"zip: unsupported compression method"};
inline const base::Error ErrEncrypted{"zip: encrypted entries are not supported"};
inline const base::Error ErrDamaged{"zip: damaged entry data"};
inline const base::Error ErrUnsafePath{"unsafe relative path"};
// Reading the archive failed with a system error (reading, seeking, memory), whose text is the
// system's: the other causes above describe the archive itself.
inline const base::Error ErrIO{"zip: cannot read the archive"};

// Creator systems (high byte of "version made by") whose external attributes mean something here.
inline constexpr std::uint8_t kCreatorFAT = 0;
inline constexpr std::uint8_t kCreatorUnix = 3;
inline constexpr std::uint8_t kCreatorNTFS = 10;
inline constexpr std::uint8_t kCreatorVFAT = 14;
inline constexpr std::uint8_t kCreatorMacOS = 19;

// A name ending in "/" is a directory; otherwise the attributes decide as the creator system
// reads them: the Unix file type for Unix and macOS, the MS-DOS directory bit (0x10) for FAT,
// VFAT and NTFS. Attributes of any other system are not trusted.
bool IsDirectory(std::string_view name, std::uint8_t creatorSystem,
                 std::uint32_t externalAttributes);

// One central-directory record, as the archive states it. Sizes and CRC are claims: reading the
// entry checks them, and nothing should be allocated from them.
struct Entry {
  std::uint64_t Index = 0;  // position in the central directory
  std::string Name;         // the recorded bytes, unconverted
  std::uint64_t Size = 0;   // recorded uncompressed size
  std::uint64_t CompressedSize = 0;
  std::uint32_t Crc32 = 0;
  std::uint16_t Method = 0;  // 0 stored, 8 deflate; others are refused when opened
  bool Encrypted = false;
  std::uint8_t CreatorSystem = 0;
  std::uint32_t ExternalAttributes = 0;

  bool IsDir() const { return IsDirectory(Name, CreatorSystem, ExternalAttributes); }
};

// Decompressed content of one entry, read in pieces. The byte count is checked against the
// recorded size as it grows (so a lying size cannot make a reader produce more than it claims)
// and again at the end, together with the CRC-32; any mismatch fails the read. Must not outlive
// its Archive. Not for concurrent use.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  const Entry& Info() const { return entry_; }
  std::uint64_t BytesRead() const { return count_; }

  // Fills up to out.size() bytes; returns 0 at the end, once all checks have passed (and for an
  // empty `out`). After a failure every further call fails the same way.
  base::Result<std::size_t> Read(std::span<char> out);

  // Reads to the end in bounded pieces, handing each to `sink`; returns the byte count. A failing
  // sink ends the read with its error.
  base::Result<std::uint64_t> ReadAll(
      const std::function<base::Result<void>(std::string_view piece)>& sink);

 private:
  friend class Archive;
  struct Closer {
    void operator()(zipshim::File* f) const;
  };
  EntryReader(const Entry& entry, zipshim::File* file);
  base::Result<std::size_t> fail(base::Error err);

  Entry entry_;
  std::unique_ptr<zipshim::File, Closer> file_;
  std::uint64_t count_ = 0;
  std::optional<base::Error> failed_;
  bool done_ = false;
};

// A ZIP archive on local disk, opened read-only. Entries are listed in central-directory order;
// ZIP64 records are honoured. One archive serves one task at a time.
class Archive {
 public:
  static base::Result<Archive> Open(const std::filesystem::path& path);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  const std::vector<Entry>& Entries() const { return entries_; }

  // The first entry, in central-directory order, whose name is exactly `name`.
  const Entry* Find(std::string_view name) const;

  // Refuses methods other than stored and deflate, and encrypted entries.
  base::Result<EntryReader> OpenEntry(const Entry& entry) const;

 private:
  struct Closer {
    void operator()(zipshim::Archive* a) const;
  };
  Archive() = default;
  std::unique_ptr<zipshim::Archive, Closer> zip_;
  std::vector<Entry> entries_;
};

// Refuses a relative path that could leave the directory it is written into, or that names
// something else on another system: empty, absolute ("/" or "\" first), starting with a drive
// name ("C:"), with a ".." element, or containing a backslash or a NUL; and one that Windows
// cannot create (CheckPortablePath in paths.h). The error names the path and carries
// ErrUnsafePath.
base::Result<void> CheckRelativePath(std::string_view path);

}  // namespace zip
