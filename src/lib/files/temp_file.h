#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace files {

// The system's usual temporary directory, for a process that names none.
inline constexpr std::string_view DefaultTempDir = "/tmp";

// A file under a fresh name, owned by this value: its descriptor is closed and its name removed
// when the value goes away, on every way out, unless the name was handed on (Keep, Rename).
class TempFile {
 public:
  // Creates "<dir>/<pattern>" with the last "*" of the pattern (or, without one, its end)
  // replaced by random decimal digits: exclusively, close-on-exec, for reading and writing, with
  // `mode` before the umask. SysError "open <path>"; an empty `dir` fails with ENOENT.
  static base::Result<TempFile> Create(std::string_view dir, std::string_view pattern,
                                       mode_t mode = 0600);

  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int Fd() const { return fd_; }  // -1 once closed
  // The name it was created under, also after Unlink() and Keep().
  const std::string& Path() const { return path_; }

  // Appends `data` (WriteAll), flushes the data to disk (Sync).
  base::Result<void> Write(std::string_view data);
  base::Result<void> Sync();
  // Closes the descriptor, reporting a failure ("close <path>"); the name is still owned.
  base::Result<void> Close();

  // Removes the name now; the descriptor still reads and writes the file until it is closed.
  void Unlink();
  // The name is the caller's from now on and is never removed by this value.
  std::string Keep();
  // Gives the file the name `target` unless one stands there (RenameNoReplace): true when
  // renamed, and the new name is the caller's; false when `target` was taken, the temporary name
  // then still owned.
  base::Result<bool> RenameNoReplace(const std::string& target);
  // Closes and removes it now.
  void Remove();

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)), named_(true) {}

  int fd_ = -1;
  std::string path_;
  bool named_ = false;  // path_ is ours to remove
};

}  // namespace files
