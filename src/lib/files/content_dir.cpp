#include "lib/files/content_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "lib/files/durable.h"
#include "lib/files/error.h"

namespace files {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Everything but the directory's flush. Content already under its name needs no flush at all.
// The temporary file is gone afterwards, whatever happened.
base::Result<bool> placeFile(TempFile& file, const std::string& target) {
  auto placed = [&]() -> base::Result<bool> {
    if (exists(target)) return false;
    if (auto r = file.Sync(); !r) return base::Fail(r.error());
    if (auto r = file.Close(); !r) return base::Fail(r.error());
    return file.RenameNoReplace(target);
  }();
  file.Remove();
  return placed;
}

}  // namespace

base::Result<ContentWriter> ContentWriter::Create(const ContentDir& dir) {
  auto file = TempFile::Create(dir.TempDir, dir.TempPattern, dir.Mode);
  if (!file) return base::Fail(file.error());
  return ContentWriter(dir.Dir, std::move(*file));
}

base::Result<void> ContentWriter::Write(std::string_view piece) { return file_.Write(piece); }

base::Result<bool> ContentWriter::Place(const std::string& target) {
  auto placed = placeFile(file_, target);
  if (!placed || !*placed) return placed;
  if (auto r = SyncDir(dir_); !r) return base::Fail(r.error());
  return true;
}

void ContentWriter::PlaceLater(const std::string& target, PlaceBatch& batch,
                               std::string failureContext) {
  batch.Add(std::move(file_), target, std::move(failureContext));
}

PlaceBatch::PlaceBatch(std::string dir, std::size_t threads)
    : dir_(std::move(dir)), threads_(threads == 0 ? 1 : threads) {}

PlaceBatch::~PlaceBatch() { (void)Finish(); }

void PlaceBatch::Add(TempFile file, std::string target, std::string failureContext) {
  std::lock_guard lock(mutex_);
  if (!targets_.insert(target).second || exists(target)) {
    file.Remove();
    return;
  }
  // The disk writes while the batch goes on; Finish() then mostly waits for the commits.
  StartWriteback(file.Fd());
  if (auto r = file.Close(); !r) {
    if (!failure_) failure_ = base::Wrap(failureContext, r.error());
    file.Remove();
    return;
  }
  pending_.push_back(Pending{std::move(file), std::move(target), std::move(failureContext), {}});
}

base::Result<void> PlaceBatch::Finish() {
  std::vector<Pending> pending;
  std::optional<base::Error> failure;
  bool any;
  {
    std::lock_guard lock(mutex_);
    pending.swap(pending_);
    failure.swap(failure_);
    any = !targets_.empty();
    targets_.clear();
  }

  // A flush through a descriptor of its own: the writer's was closed when the file was handed
  // over, so a batch holds no descriptors while it waits.
  std::atomic<std::size_t> next{0};
  auto flush = [&] {
    for (std::size_t i = next++; i < pending.size(); i = next++) {
      Pending& p = pending[i];
      int fd = ::open(p.File.Path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        p.Failure = SysError("open", p.File.Path(), errno);
        continue;
      }
      if (auto r = Sync(fd, p.File.Path()); !r) p.Failure = r.error();
      ::close(fd);
    }
  };
  std::vector<std::thread> flushers;
  for (std::size_t i = 1; i < std::min(threads_, pending.size()); ++i) flushers.emplace_back(flush);
  flush();
  for (auto& t : flushers) t.join();

  for (Pending& p : pending) {
    if (!p.Failure) {
      auto renamed = p.File.RenameNoReplace(p.Target);
      if (!renamed) p.Failure = renamed.error();
    }
    if (p.Failure && !failure) failure = base::Wrap(p.FailureContext, *p.Failure);
  }
  pending.clear();  // removes every temporary name that was not renamed

  // Also when every name was taken already: another writer may not have flushed it yet.
  if (any) {
    if (auto r = SyncDir(dir_); !r && !failure) failure = r.error();
  }
  if (failure) return base::Fail(*failure);
  return {};
}

}  // namespace files
