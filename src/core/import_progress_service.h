#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/importer/progress.h"
#include "database/import_progress_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/task_group.h"
#include "models/import_progress.h"

namespace core {

// The least time between two writes of one import's progress: a few a second, however fast its
// files come, so that reporting costs the import nothing it would notice.
inline constexpr std::chrono::milliseconds ImportProgressInterval{250};
// How long an import's progress can be asked for after its last write; older rows are removed.
// A long import rewrites its row well within this even when nothing changes (a slow upload).
inline constexpr std::chrono::seconds ImportProgressRetention{3600};

// An import id as clients choose them: 1 to 64 ASCII letters, digits and dashes.
bool ValidImportID(std::string_view id);

namespace detail {
class TrackedImport;
}

// The progress of one import on its way to the database. Reports come through Listener() from
// any thread and are written at most once per interval, the last of them always; Finish writes
// the end at once. An empty tracker (default-made) tracks nothing. One that is destroyed before
// Finish (the request failed in some unforeseen way) records the import as failed.
class ImportTracker {
 public:
  ImportTracker() = default;
  ImportTracker(ImportTracker&&) noexcept = default;
  ImportTracker& operator=(ImportTracker&& other) noexcept;
  ~ImportTracker();

  // What the import and its importer report to; null for an empty tracker.
  importer::ProgressListener* Listener() const;

  // The import's end: "done" or "failed" with `message` (the text of the import's answer),
  // written before this completes. Nothing is reported after it.
  boost::asio::awaitable<void> Finish(bool succeeded, std::string message);

 private:
  friend class ImportProgressService;
  explicit ImportTracker(std::shared_ptr<detail::TrackedImport> tracked);
  void abandon();

  std::shared_ptr<detail::TrackedImport> tracked_;
};

// Import progress that any instance can answer: kept in the database, written by the instance
// that runs the import. Reporting is for imports that a client gave an id; without one nothing
// is tracked and nothing is written.
class ImportProgressService {
 public:
  // Each tracked import's writer runs in `background` (the root's group, whose cancellation
  // ends it) on a strand of `ex`; its writes use the group's context, so the end of an import
  // is recorded even when its client has gone.
  ImportProgressService(const database::ImportProgressRepository& repo,
                        boost::asio::any_io_executor ex, base::TaskGroup& background,
                        std::chrono::milliseconds interval = ImportProgressInterval,
                        std::chrono::seconds retention = ImportProgressRetention)
      : Repo(repo),
        Ex(std::move(ex)),
        Background(background),
        Interval(interval),
        Retention(retention) {}

  // Starts tracking the import `importID` (ValidImportID holds): removes rows older than the
  // retention, makes the id's row this import's in state "receiving" (an earlier import under
  // the same id is forgotten), and starts its writer. A failed write is logged, and the import
  // goes on; the writer's next write tries again.
  boost::asio::awaitable<ImportTracker> Track(const base::Context& ctx, std::string importID) const;

  // The progress of `importID`; database::ErrImportNotFound for an id never tracked or last
  // written longer than the retention ago. `importID` is referenced until the operation
  // completes.
  boost::asio::awaitable<base::Result<models::ImportProgress>> GetProgress(
      const base::Context& ctx, std::string_view importID) const {
    return Repo.GetImportProgress(ctx, importID, Retention);
  }

  const database::ImportProgressRepository& Repo;
  const boost::asio::any_io_executor Ex;
  base::TaskGroup& Background;
  const std::chrono::milliseconds Interval;
  const std::chrono::seconds Retention;
};

}  // namespace core
