#pragma once

// A directory of files named by a digest of their content. A file is written once under a
// temporary name, flushed to disk, renamed to its digest name unless a file stands there already
// (same name, same content) and the directory flushed: so a name always stands for complete
// content, and content stored by a request that was answered survives a power cut.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Places the files of one batch of writes (an import) on a few threads of its own: each file is
// flushed and renamed there, so the flushes overlap the writer's work and each other (the file
// system commits concurrent flushes together), and the directory is flushed once, at the end.
class PlaceBatch {
 public:
  static constexpr std::size_t DefaultThreads = 8;
  // Files handed over and not yet placed, each holding a descriptor, before Add() waits.
  static constexpr std::size_t DefaultQueued = 64;

  // `dir`: the directory of the targets.
  explicit PlaceBatch(std::string dir, std::size_t threads = DefaultThreads,
                      std::size_t maxQueued = DefaultQueued);
  PlaceBatch(const PlaceBatch&) = delete;
  PlaceBatch& operator=(const PlaceBatch&) = delete;
  // Waits as Finish() does; its failure goes unreported.
  ~PlaceBatch();

  // Hands over a written file to get the name `target` as ContentWriter::Place gives it. A
  // target handed over before needs no second file: this one is dropped at once. A failure is
  // reported by Finish() as "<failureContext>: <cause>".
  void Add(TempFile file, std::string target, std::string failureContext);

  // Waits until every file handed over is placed or dropped, then flushes the directory: the
  // first failure, else every file handed over is on disk under its name. The batch may be used
  // again afterwards. Add() may be called from several threads, Finish() only when none is in
  // Add().
  base::Result<void> Finish();

 private:
  struct Job {
    TempFile File;
    std::string Target;
    std::string FailureContext;
  };
  void work();

  std::string dir_;
  std::size_t threads_;
  std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable work_;  // jobs queued, or closing
  std::condition_variable room_;  // a job taken from the queue
  std::deque<Job> queue_;
  std::unordered_set<std::string> targets_;
  std::optional<base::Error> failure_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace files
