#pragma once

// Paths a modpack writes into a player's game directory, which may live on a file system that
// ignores letter case and Unicode normalisation (Windows, macOS) and forbids some names.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zip {

// Cause of a refusal of two paths that cannot both be written.
inline const base::Error ErrPathConflict{"conflicting paths"};

// Refuses names Windows cannot create: an element that is a reserved device name (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, also with an extension, as in "nul.txt"), that contains one of < > : " | ?
// * or a control character, or that ends in a dot or a blank; and a path that is not valid
// UTF-8. "." and empty elements name nothing and are passed over. The error names the path and
// carries ErrUnsafePath. (CheckRelativePath includes these checks.)
base::Result<void> CheckPortablePath(std::string_view path);

// The form under which two valid UTF-8 paths name the same file on a file system that folds
// letter case and normalises Unicode: case-folded and in NFC, "." and empty elements dropped.
// Fails (ErrUnsafePath) on invalid UTF-8.
base::Result<std::string> PathKey(std::string_view path);

// Collects the paths of one modpack and refuses, with both names, two files that are the same
// file under PathKey, and a path that is a file and also a directory (of another file, or an
// explicit directory entry). Paths are taken as given: check them with CheckRelativePath first.
class PathSet {
 public:
  base::Result<void> AddFile(std::string_view path);
  // Explicit directory entries take part only in the file-or-directory test; one whose name has
  // no key (invalid UTF-8) is passed over, since nothing is ever written for it.
  base::Result<void> AddDirectory(std::string_view path);

 private:
  base::Result<void> addParents(const std::string& key, std::string_view path);

  std::map<std::string, std::string> files_;  // key -> path as given
  std::map<std::string, std::string> dirs_;   // key -> a path that made it a directory
};

namespace detail {
// A path quoted for an error text, with control bytes made visible.
std::string QuotePath(std::string_view s);
// Why CheckPortablePath refuses `path`, or nothing.
std::optional<std::string> PortableProblem(std::string_view path);
}  // namespace detail

}  // namespace zip
