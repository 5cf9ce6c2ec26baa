#pragma once

// A directory of files named by a digest of their content. A file is written once under a
// temporary name, flushed to disk, renamed to its digest name unless a file stands there already
// (same name, same content) and the directory flushed: so a name always stands for complete
// content, and content stored by a request that was answered survives a power cut.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/base/error.h"
#include "lib/files/temp_file.h"

namespace files {

struct ContentDir {
  std::string Dir;  // where the named files stand
  // Where files are written before they get their name: Dir itself or a directory on the same
  // file system.
  std::string TempDir;
  // TempFile pattern of the temporary names; never one that could be taken for a digest.
  std::string TempPattern;
  mode_t Mode = 0644;  // of the named files, before the umask
};

class PlaceBatch;

// One file on its way into a ContentDir. Dropped before it is placed, it leaves nothing behind.
class ContentWriter {
 public:
  // Creates the temporary file (TempFile::Create's failures).
  static base::Result<ContentWriter> Create(const ContentDir& dir);

  base::Result<void> Write(std::string_view piece);

  // Gives the content the name `target` (a path in Dir) unless one stands there: flushes the
  // file, renames it, flushes Dir. True when placed, false when the name was taken (the written
  // file is then dropped). A failure leaves nothing under `target` unless only the directory's
  // flush failed.
  base::Result<bool> Place(const std::string& target);

  // The same, done on `batch`'s threads: the content counts as stored once batch.Finish()
  // succeeded.
  void PlaceLater(const std::string& target, PlaceBatch& batch, std::string failureContext);

 private:
  ContentWriter(std::string dir, TempFile file) : dir_(std::move(dir)), file_(std::move(file)) {}

  std::string dir_;
  TempFile file_;
};

// Places the files of one batch of writes (an import) together, at its end. Each file is flushed
// to disk before it gets its name, as ContentWriter::Place does, but its data starts on its way
// to disk as soon as it is handed over, and the flushes of the whole batch run at once on a few
// threads, so the file system commits them together instead of one by one; the directory is
// flushed once. Until Finish(), the files wait under their temporary names.
class PlaceBatch {
 public:
  // Flushes running at once in Finish().
  static constexpr std::size_t DefaultThreads = 32;

  // `dir`: the directory of the targets.
  explicit PlaceBatch(std::string dir, std::size_t threads = DefaultThreads);
  PlaceBatch(const PlaceBatch&) = delete;
  PlaceBatch& operator=(const PlaceBatch&) = delete;
  // Finishes the batch; a failure goes unreported.
  ~PlaceBatch();

  // Hands over a written file to get the name `target` at Finish(). A file is dropped at once when
  // a file stands at `target` already, or when `target` was handed over before. A failure is
  // reported by Finish() as "<failureContext>: <cause>".
  void Add(TempFile file, std::string target, std::string failureContext);

  // Flushes every file handed over, gives each its name unless one stands there by then, and
  // flushes the directory: the first failure (the other files still placed), else every file
  // handed over is on disk under its name. The batch may be used again afterwards. Add() may be
  // called from several threads, Finish() only when none is in Add().
  base::Result<void> Finish();

 private:
  struct Pending {
    TempFile File;  // closed
    std::string Target;
    std::string FailureContext;
    std::optional<base::Error> Failure;
  };

  std::string dir_;
  std::size_t threads_;
  std::mutex mutex_;
  std::vector<Pending> pending_;
  std::unordered_set<std::string> targets_;
  std::optional<base::Error> failure_;
};

}  // namespace files
