#include "lib/files/content_dir.h"

#include <sys/stat.h>

#include "lib/files/durable.h"

namespace files {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Everything but the directory's flush. Content already under its name needs no flush at all.
base::Result<bool> placeFile(TempFile& file, const std::string& target) {
  if (exists(target)) {
    file.Remove();
    return false;
  }
  if (auto r = file.Sync(); !r) return base::Fail(r.error());
  if (auto r = file.Close(); !r) return base::Fail(r.error());
  auto renamed = file.RenameNoReplace(target);
  if (!renamed || !*renamed) file.Remove();
  return renamed;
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

PlaceBatch::PlaceBatch(std::string dir, std::size_t threads, std::size_t maxQueued)
    : dir_(std::move(dir)),
      threads_(threads == 0 ? 1 : threads),
      maxQueued_(maxQueued == 0 ? 1 : maxQueued) {}

PlaceBatch::~PlaceBatch() { (void)Finish(); }

void PlaceBatch::Add(TempFile file, std::string target, std::string failureContext) {
  std::unique_lock lock(mutex_);
  if (!targets_.insert(target).second) {
    lock.unlock();
    file.Remove();
    return;
  }
  room_.wait(lock, [&] { return queue_.size() < maxQueued_; });
  queue_.push_back(Job{std::move(file), std::move(target), std::move(failureContext)});
  if (workers_.size() < threads_) workers_.emplace_back([this] { work(); });
  lock.unlock();
  work_.notify_one();
}

void PlaceBatch::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    room_.notify_one();
    auto placed = placeFile(job.File, job.Target);
    job.File.Remove();  // a failure leaves no temporary file behind either
    lock.lock();
    if (!placed && !failure_) failure_ = base::Wrap(job.FailureContext, placed.error());
  }
}

base::Result<void> PlaceBatch::Finish() {
  std::vector<std::thread> workers;
  bool any;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    workers.swap(workers_);
    any = !targets_.empty();
  }
  work_.notify_all();
  for (auto& t : workers) t.join();

  std::optional<base::Error> failure;
  {
    std::lock_guard lock(mutex_);
    failure.swap(failure_);
    targets_.clear();
    closing_ = false;
  }
  if (failure) return base::Fail(*failure);
  // Also when every name was taken already: another writer may not have flushed it yet.
  if (any) return SyncDir(dir_);
  return {};
}

}  // namespace files

