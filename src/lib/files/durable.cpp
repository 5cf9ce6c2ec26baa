/*
 * Wraps the system calls that flush files and directories and that give a file its name. Renaming
 * tries three ways in turn: an exclusive rename, a hard link, and a test followed by a plain
 * rename. It goes on to the next way only when the error says that the last one is not supported.
 * Failures come back as errors that keep their errno.
 */
#include "lib/files/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files/error.h"

namespace files {

namespace {

std::string pair(const std::string& from, const std::string& to) { return from + " " + to; }

}  // namespace

base::Result<void> Sync(int fd, std::string_view name) {
  if (::fsync(fd) != 0) return base::Fail(SysError("sync", name, errno));
  return {};
}

// Offset 0 with length 0 means from the start through to the end of the file.
void StartWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

base::Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", dir, errno));
  auto synced = Sync(fd, dir);
  ::close(fd);
  return synced;
}

base::Result<bool> LinkNoReplace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return base::Fail(SysError("link", pair(from, to), errno));
  }
  // The content has its name; a temporary name left behind is only clutter.
  ::unlink(from.c_str());
  return true;
}

base::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Saved at once, because later calls may overwrite errno.
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS) return base::Fail(SysError("rename", pair(from, to), err));

  auto linked = LinkNoReplace(from, to);
  if (linked) return linked;
  // Read from the error's causes rather than from errno, which may have changed while the error
  // was built.
  err = ErrnoOf(linked.error());
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return linked;

  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at `to` counts as taken too.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Fail(SysError("rename", pair(from, to), errno));
  return true;
}

}  // namespace files
