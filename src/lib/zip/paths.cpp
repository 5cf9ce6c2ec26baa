/*
 * Decides whether a relative path can be created on Windows, and whether two paths would land on
 * the same file or need one name as both file and directory. Both questions start with a test for
 * valid UTF-8 and a split at "/". PathSet turns each path into a key and compares only keys,
 * keeping the spelling as given for its error texts. Its two maps stay disjoint: no key is in
 * files_ and dirs_ at once, and both Add methods test for that before they insert.
 */
#include "lib/zip/paths.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/zip/zip.h"

namespace zip {

namespace detail {

std::string QuotePath(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative and be
  // escaped as control bytes. They pass through unchanged instead, so text that is not valid UTF-8
  // can be quoted too.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace detail

namespace {

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int64_t i = 0, n = static_cast<std::int64_t>(s.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past one code point and sets c negative for an ill-formed sequence,
    // including one cut off by the end of the text.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// "a//./b/" gives "a" and "b". The views point into the bytes of `path`, which must outlive the
// result. A ".." element is kept, since nothing is resolved here.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view e = path.substr(start, end - start);
    if (!e.empty() && e != ".") out.push_back(e);
    start = end + 1;
  }
  return out;
}

// Folds only a to z, whatever the locale; bytes of multi-byte characters must match exactly.
bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Device names, which Windows takes for the device whatever extension follows.
bool reservedName(std::string_view element) {
  // The name ends at the first dot, so "nul.tar.gz" is tested as "nul". Blanks before the dot go
  // next, which catches "NUL .txt" as well.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalAsciiFold(base, name)) return true;
  if (base.size() < 4) return false;
  std::string_view stem = base.substr(0, 3);
  if (!equalAsciiFold(stem, "COM") && !equalAsciiFold(stem, "LPT")) return false;
  // "COM1" is reserved but "COM10" is not: its rest is two bytes long and equals none of the
  // superscripts below, which take two bytes each in UTF-8.
  std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // The superscript digits one, two and three count as digits here.
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

}  // namespace

namespace detail {

// Gives the reason for the first bad element, and nothing for a path without elements, such as
// "./". A ".." is refused as ending with a dot. A backslash passes here; CheckRelativePath refuses
// it before it calls this.
std::optional<std::string> PortableProblem(std::string_view path) {
  if (!validUtf8(path)) return "not valid UTF-8";
  for (std::string_view e : elements(path)) {
    for (unsigned char c : e) {
      if (c < 0x20) return fmt::format("element {} contains a control character", QuotePath(e));
      if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
        return fmt::format("element {} contains '{}', which Windows does not allow", QuotePath(e),
                           static_cast<char>(c));
    }
    // elements() drops empty elements, so back() has a byte to read.
    if (e.back() == '.') return fmt::format("element {} ends with a dot", QuotePath(e));
    if (e.back() == ' ') return fmt::format("element {} ends with a blank", QuotePath(e));
    if (reservedName(e)) return fmt::format("element {} is a device name on Windows", QuotePath(e));
  }
  return std::nullopt;
}

}  // namespace detail

base::Result<void> CheckPortablePath(std::string_view path) {
  if (auto why = detail::PortableProblem(path))
    return base::Fail(base::Error::WithCause(
        fmt::format("unsafe relative path {}: {}", detail::QuotePath(path), *why), ErrUnsafePath));
  return {};
}

// "./Mods//A.jar" becomes "mods/a.jar". A path that names nothing gives an empty key, not an
// error, so callers must test for it.
base::Result<std::string> PathKey(std::string_view path) {
  if (!validUtf8(path))
    return base::Fail(base::Error::WithCause(
        fmt::format("unsafe relative path {}: not valid UTF-8", detail::QuotePath(path)),
        ErrUnsafePath));
  std::string joined;
  for (std::string_view e : elements(path)) {
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // Canonical caseless matching: decompose, fold, and compose again (folding may leave a
  // decomposed form, so NFC comes last).
  UErrorCode err = U_ZERO_ERROR;
  // One error code runs through all the steps: once it holds a failure, the later steps are
  // skipped and the test at the end reports it. Both instances belong to ICU and are not freed
  // here.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  std::string decomposed, folded, key;
  if (U_SUCCESS(err)) {
    icu::StringByteSink<std::string> sink(&decomposed);
    nfd->normalizeUTF8(0, icu::StringPiece(joined.data(), static_cast<int32_t>(joined.size())),
                       sink, nullptr, err);
  }
  // After decomposition an accented letter has one form, whether it came as one code point or as a
  // letter plus a combining mark. Folding can change the length: "ß" becomes "ss".
  if (U_SUCCESS(err)) {
    icu::StringByteSink<std::string> sink(&folded);
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(decomposed), sink, nullptr, err);
  }
  if (U_SUCCESS(err)) {
    icu::StringByteSink<std::string> sink(&key);
    nfc->normalizeUTF8(0, icu::StringPiece(folded), sink, nullptr, err);
  }
  if (U_FAILURE(err))
    return base::Fail(
        fmt::format("normalising path {}: {}", detail::QuotePath(path), u_errorName(err)));
  return key;
}

// For the key "a/b/c" this records "a" and "a/b", but not the key itself. A refusal leaves dirs_
// as it was, because the directories above a recorded file were entered along with that file.
base::Result<void> PathSet::addParents(const std::string& key, std::string_view path) {
  for (std::size_t slash = key.find('/'); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    std::string parent = key.substr(0, slash);
    if (auto f = files_.find(parent); f != files_.end())
      return base::Fail(
          base::Error::WithCause(fmt::format("{} is both a file and a directory ({})",
                                             detail::QuotePath(f->second), detail::QuotePath(path)),
                                 ErrPathConflict));
    // emplace keeps an existing entry, so a later error names the first path that made this a
    // directory.
    dirs_.emplace(std::move(parent), std::string(path));
  }
  return {};
}

// The file is recorded last, after both maps and its parents have accepted it, so a refused path
// leaves the set unchanged.
base::Result<void> PathSet::AddFile(std::string_view path) {
  auto key = PathKey(path);
  if (!key) return base::Fail(key.error());
  if (key->empty())
    return base::Fail(base::Error::WithCause(
        fmt::format("unsafe relative path {}: names no file", detail::QuotePath(path)),
        ErrUnsafePath));
  if (auto f = files_.find(*key); f != files_.end())
    return base::Fail(
        base::Error::WithCause(fmt::format("paths {} and {} name the same file",
                                           detail::QuotePath(f->second), detail::QuotePath(path)),
                               ErrPathConflict));
  // After "mods/a.jar", a file "Mods" has the key "mods", which is found here as a directory.
  if (auto d = dirs_.find(*key); d != dirs_.end())
    return base::Fail(
        base::Error::WithCause(fmt::format("{} is both a file and a directory ({})",
                                           detail::QuotePath(path), detail::QuotePath(d->second)),
                               ErrPathConflict));
  if (auto r = addParents(*key, path); !r) return r;
  files_.emplace(std::move(*key), std::string(path));
  return {};
}

// Naming a directory twice is no conflict. Its parents are recorded too, so a later file cannot
// take the name of one of them.
base::Result<void> PathSet::AddDirectory(std::string_view path) {
  auto key = PathKey(path);
  if (!key || key->empty()) return {};
  if (auto f = files_.find(*key); f != files_.end())
    return base::Fail(
        base::Error::WithCause(fmt::format("{} is both a file and a directory ({})",
                                           detail::QuotePath(f->second), detail::QuotePath(path)),
                               ErrPathConflict));
  if (auto r = addParents(*key, path); !r) return r;
  dirs_.emplace(std::move(*key), std::string(path));
  return {};
}

}  // namespace zip
