#pragma once

// What makes a written file survive a crash or a power cut: its data flushed before it gets its
// name, the name given without ever replacing another file, and the directory flushed after.

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace files {

// The file's data and size on disk (fsync). SysError("sync", name).
base::Result<void> Sync(int fd, std::string_view name = {});

// Starts writing the file's data to disk without waiting for it, so that a later Sync() has less
// to wait for. Only a hint: nothing is reported.
void StartWriteback(int fd);

// The directory's entries on disk: names created, renamed or removed in it survive a crash.
// SysError "open <dir>" or "sync <dir>".
base::Result<void> SyncDir(const std::string& dir);

// Gives `from` the name `to` unless a file (of any kind) stands at `to`: true when renamed, false
// when `to` was taken, `from` then left as it was. Both names on one file system. File systems
// without an exclusive rename get LinkNoReplace; those without hard links as well get a test and
// a plain rename, which two writers of the same content may both pass. SysError "rename <from>
// <to>".
base::Result<bool> RenameNoReplace(const std::string& from, const std::string& to);

// The same with a hard link to `to` and the removal of `from`: exclusive like the rename on any
// file system with hard links. SysError "link <from> <to>".
base::Result<bool> LinkNoReplace(const std::string& from, const std::string& to);

}  // namespace files
