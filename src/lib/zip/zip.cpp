/*
 * Opens ZIP archives through the zipshim layer and reads their entries while checking them against
 * what the archive claims. Open copies the central directory into a list of entries; OpenEntry
 * takes one of these and gives an EntryReader, whose Read counts bytes against the recorded size.
 * Failures from zipshim pass through fromShim, which turns them into this namespace's error
 * causes. CheckRelativePath stands apart: it judges a path's text and touches no archive.
 */
#include "lib/zip/zip.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "lib/zip/libzip_shim.h"
#include "lib/zip/paths.h"

namespace zip {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// Only system and unclassified failures mention `context`. Checksum and encryption failures return
// the bare cause, without the text from zipshim; the others put that text after the cause's own.
base::Error fromShim(std::string_view context, const zipshim::Failure& f) {
  auto with = [&](const base::Error& cause) {
    return base::Error::WithCause(cause.Text() + ": " + f.Text, cause);
  };
  switch (f.What) {
    case zipshim::Kind::Format:
      return with(ErrFormat);
    case zipshim::Kind::Checksum:
      return ErrChecksum;
    case zipshim::Kind::Damaged:
      return with(ErrDamaged);
    case zipshim::Kind::Method:
      return with(ErrMethod);
    case zipshim::Kind::Encrypted:
      return ErrEncrypted;
    case zipshim::Kind::Io:
    case zipshim::Kind::Other:
      break;
  }
  return base::Error::WithCause(fmt::format("zip: {}: {}", context, f.Text), ErrIO);
}

}  // namespace

bool IsDirectory(std::string_view name, std::uint8_t creatorSystem,
                 std::uint32_t externalAttributes) {
  if (name.ends_with('/')) return true;
  switch (creatorSystem) {
    case kCreatorUnix:
    case kCreatorMacOS:
      // The upper 16 bits hold the Unix mode: 0x41ED0000 gives 0x41ED, octal 040755, whose type
      // bits say directory.
      return ((externalAttributes >> 16) & S_IFMT) == S_IFDIR;
    case kCreatorFAT:
    case kCreatorNTFS:
    case kCreatorVFAT:
      return (externalAttributes & 0x10) != 0;
    default:
      return false;
  }
}

void EntryReader::Closer::operator()(zipshim::File* f) const { zipshim::Close(f); }

EntryReader::EntryReader(const Entry& entry, zipshim::File* file) : entry_(entry), file_(file) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

base::Result<std::size_t> EntryReader::fail(base::Error err) {
  // Stores a copy before `err` is moved away below; Read returns it on later calls and so never
  // reaches the closed file.
  failed_ = err;
  file_.reset();
  return base::Fail(std::move(err));
}

base::Result<std::size_t> EntryReader::Read(std::span<char> out) {
  if (failed_) return base::Fail(*failed_);
  if (done_ || out.empty()) return 0;
  // Ask for one byte more than the recorded size leaves, so content beyond it shows up at once.
  std::uint64_t left = entry_.Size - count_;
  // With Size 10 and a buffer of 64, the first call asks for 11 bytes. Ten are returned, and the
  // next call asks for 1 and expects 0; an eleventh byte would make the count 11 and fail. The
  // UINT64_MAX case keeps the addition from wrapping to 0.
  std::uint64_t want = std::min<std::uint64_t>(out.size(), left == UINT64_MAX ? left : left + 1);
  zipshim::Failure f;
  std::int64_t n = zipshim::Read(file_.get(), out.data(), want, f);
  if (n < 0) return fail(fromShim("cannot read entry", f));
  count_ += static_cast<std::uint64_t>(n);
  if (count_ > entry_.Size) return fail(ErrSize);
  // The end of the data came; a count still below Size means the entry is shorter than recorded.
  if (n == 0) {
    if (count_ != entry_.Size) return fail(ErrSize);
    done_ = true;
    file_.reset();
  }
  return static_cast<std::size_t>(n);
}

// Pieces reach the sink before the final checks, so what it has taken counts only once this
// succeeds. Each view points into the local buffer and must not be kept after the sink returns.
// The result includes bytes taken by earlier calls of Read.
base::Result<std::uint64_t> EntryReader::ReadAll(
    const std::function<base::Result<void>(std::string_view piece)>& sink) {
  std::array<char, kPiece> buf;
  for (;;) {
    auto n = Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return count_;
    if (auto r = sink(std::string_view(buf.data(), *n)); !r) return base::Fail(r.error());
  }
}

void Archive::Closer::operator()(zipshim::Archive* a) const { zipshim::Discard(a); }

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

// An early return destroys `a`, whose Closer then releases the archive.
base::Result<Archive> Archive::Open(const std::filesystem::path& path) {
  zipshim::Failure f;
  Archive a;
  a.zip_.reset(zipshim::Open(path.c_str(), f));
  if (!a.zip_) return base::Fail(fromShim("cannot open archive", f));
  std::int64_t count = zipshim::EntryCount(a.zip_.get());
  a.entries_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t i = 0; i < count; ++i) {
    zipshim::Stat st;
    if (!zipshim::StatEntry(a.zip_.get(), static_cast<std::uint64_t>(i), st, f))
      return base::Fail(fromShim("cannot read central directory", f));
    // Index keeps the entry's position, by which OpenEntry later finds its data.
    a.entries_.push_back(Entry{static_cast<std::uint64_t>(i), std::move(st.Name), st.Size,
                               st.CompressedSize, st.Crc32, st.Method, st.Encrypted,
                               st.CreatorSystem, st.ExternalAttributes});
  }
  return a;
}

// Searches linearly and gives null when no name matches. The pointer leads into entries_, so it
// must not outlive that list.
const Entry* Archive::Find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.Name == name) return &e;
  return nullptr;
}

// `entry` must come from this archive, since only its Index selects the data. The reader keeps its
// own copy of the record.
base::Result<EntryReader> Archive::OpenEntry(const Entry& entry) const {
  if (entry.Method != 0 && entry.Method != 8)
    return base::Fail(base::Error::WithCause(
        fmt::format("zip: unsupported compression method {}", entry.Method), ErrMethod));
  if (entry.Encrypted) return base::Fail(ErrEncrypted);
  zipshim::Failure f;
  zipshim::File* file = zipshim::OpenEntry(zip_.get(), entry.Index, f);
  if (file == nullptr) return base::Fail(fromShim("cannot open entry", f));
  return EntryReader(entry, file);
}

base::Result<void> CheckRelativePath(std::string_view path) {
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::Error::WithCause(
        fmt::format("unsafe relative path {}: {}", detail::QuotePath(path), why), ErrUnsafePath));
  };
  // Must come first: front() below needs at least one character.
  if (path.empty()) return refuse("empty");
  if (path.front() == '/' || path.front() == '\\') return refuse("absolute");
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return refuse("starts with a drive name");
  // Windows separates directories with it, so "..\x" would climb out there, yet the loop below
  // would see one harmless-looking element.
  if (path.find('\\') != std::string_view::npos) return refuse("contains a backslash");
  if (path.find('\0') != std::string_view::npos) return refuse("contains a NUL");
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    // For the last element `end` is npos, and substr cuts the oversized length to what is left.
    // Whole elements are compared, so "a..b" passes while "a/../b" is refused.
    if (path.substr(start, end - start) == "..") return refuse("contains a \"..\" element");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (auto why = detail::PortableProblem(path)) return refuse(*why);
  return {};
}

}  // namespace zip
