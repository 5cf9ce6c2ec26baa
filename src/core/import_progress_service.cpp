#include "core/import_progress_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>

#include "lib/log/log.h"

namespace core {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// The run number that tells this import's writes from those of an earlier import under the
// same id: random, so that instances need not agree on anything.
std::int64_t newRun() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<std::int64_t>(rng() >> 1);
}

}  // namespace

bool ValidImportID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace detail {

// The state of one tracked import: what the reports made of it, under a lock, and what its
// writer needs. Shared by the tracker and the writer, which outlives the tracker by at most one
// interval.
class TrackedImport final : public importer::ProgressListener {
 public:
  TrackedImport(const ImportProgressService& service, std::string importID)
      : Service(service),
        Run(newRun()),
        Strand(asio::make_strand(service.Ex)),
        Wake(std::make_shared<asio::steady_timer>(Strand)) {
    Data.ImportID = std::move(importID);
    Data.State = std::string(importer::StageName(importer::ImportStage::Receiving));
  }

  void Enter(importer::ImportStage stage) override {
    update([stage](models::ImportProgress& d) { d.State = importer::StageName(stage); });
  }
  void SetFilesTotal(std::int64_t files) override {
    update([files](models::ImportProgress& d) { d.FilesTotal = files; });
  }
  void FileStored() override {
    update([](models::ImportProgress& d) { ++d.FilesStored; });
  }
  void FileSkipped() override {
    update([](models::ImportProgress& d) {
      if (d.FilesTotal && *d.FilesTotal > d.FilesStored) --*d.FilesTotal;
    });
  }
  void Downloaded(std::size_t bytes) override {
    update([bytes](models::ImportProgress& d) {
      d.BytesDownloaded += static_cast<std::int64_t>(bytes);
    });
  }

  // Makes the writer look again at once.
  void wakeWriter() {
    asio::post(Strand, [wake = Wake] { wake->cancel(); });
  }

  const ImportProgressService& Service;
  const std::int64_t Run;
  const asio::strand<asio::any_io_executor> Strand;
  const std::shared_ptr<asio::steady_timer> Wake;  // used on the strand only

  std::mutex Mutex;
  models::ImportProgress Data;
  bool Dirty = false;         // changed since the last write taken
  bool Finished = false;      // the end is set; nothing else is reported
  bool FinalClaimed = false;  // Finish writes the end itself; the writer stops
  std::int64_t Seq = 0;       // the number of the last write taken

 private:
  template <class F>
  void update(F f) {
    std::lock_guard lock(Mutex);
    if (Finished) return;
    f(Data);
    Dirty = true;
  }
};

namespace {

void warnSave(const models::ImportProgress& p, const base::Error& err) {
  logging::Warn("Import progress: failed to save", {{"import", p.ImportID}, {"error", err}});
}

// Writes the import's changes, each interval at most, until Finish writes its end, or the end
// of an abandoned import itself, or the group is cancelled. A row that saw no change for a
// quarter of the retention is written again, so that a long quiet import is not forgotten.
awaitable<void> writeLoop(std::shared_ptr<TrackedImport> t) {
  const ImportProgressService& s = t->Service;
  const base::Context& ctx = s.Background.Ctx();
  auto wake = t->Wake;
  auto strand = t->Strand;
  auto stop = ctx.OnCancel([wake, strand] { asio::post(strand, [wake] { wake->cancel(); }); });
  const Clock::duration keepAlive = s.Retention / 4;
  auto lastWrite = Clock::now();
  bool warned = false;
  for (;;) {
    bool hurry = false;
    {
      std::lock_guard lock(t->Mutex);
      if (t->FinalClaimed) break;
      hurry = t->Finished;
    }
    // Checking and starting the wait happen in one step on the strand, so a wake-up posted in
    // between either is seen above or cuts the wait short.
    if (ctx.Cancelled()) break;
    if (!hurry) {
      wake->expires_after(s.Interval);
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ctx.Cancelled()) break;
    }
    models::ImportProgress snapshot;
    std::int64_t seq = 0;
    bool last = false;
    {
      std::lock_guard lock(t->Mutex);
      if (t->FinalClaimed) break;
      last = t->Finished;
      if (!t->Dirty && !last && Clock::now() - lastWrite < keepAlive) continue;
      snapshot = t->Data;
      seq = ++t->Seq;
      t->Dirty = false;
    }
    auto saved = co_await s.Repo.SaveImportProgress(ctx, t->Run, seq, snapshot);
    lastWrite = Clock::now();
    if (!saved && !ctx.Cancelled() && !warned) {
      warned = true;  // once per import: a database that is down would fill the log otherwise
      warnSave(snapshot, saved.error());
    }
    if (last) break;
  }
}

}  // namespace

}  // namespace detail

ImportTracker::ImportTracker(std::shared_ptr<detail::TrackedImport> tracked)
    : tracked_(std::move(tracked)) {}

ImportTracker& ImportTracker::operator=(ImportTracker&& other) noexcept {
  if (this != &other) {
    abandon();
    tracked_ = std::move(other.tracked_);
  }
  return *this;
}

ImportTracker::~ImportTracker() { abandon(); }

void ImportTracker::abandon() {
  if (!tracked_) return;
  auto t = std::move(tracked_);
  {
    std::lock_guard lock(t->Mutex);
    if (t->Finished) return;
    t->Data.State = importer::StageName(importer::ImportStage::Failed);
    t->Data.Message = "Import failed";
    t->Finished = true;
    t->Dirty = true;
  }
  t->wakeWriter();  // which writes the end and stops
}

importer::ProgressListener* ImportTracker::Listener() const { return tracked_.get(); }

awaitable<void> ImportTracker::Finish(bool succeeded, std::string message) {
  if (!tracked_) co_return;
  auto t = std::move(tracked_);
  models::ImportProgress snapshot;
  std::int64_t seq = 0;
  {
    std::lock_guard lock(t->Mutex);
    auto stage = succeeded ? importer::ImportStage::Done : importer::ImportStage::Failed;
    t->Data.State = importer::StageName(stage);
    t->Data.Message = std::move(message);
    t->Finished = true;
    t->FinalClaimed = true;
    snapshot = t->Data;
    seq = ++t->Seq;
  }
  t->wakeWriter();  // which stops
  const ImportProgressService& s = t->Service;
  auto saved = co_await s.Repo.SaveImportProgress(s.Background.Ctx(), t->Run, seq, snapshot);
  if (!saved) detail::warnSave(snapshot, saved.error());
}

awaitable<ImportTracker> ImportProgressService::Track(const base::Context& ctx,
                                                      std::string importID) const {
  auto stale = co_await Repo.DeleteStaleImportProgress(ctx, Retention);
  if (!stale)
    logging::Warn("Import progress: failed to remove old rows", {{"error", stale.error()}});
  auto tracked = std::make_shared<detail::TrackedImport>(*this, std::move(importID));
  models::ImportProgress start = tracked->Data;  // nobody reports before the tracker is handed out
  auto started = co_await Repo.StartImportProgress(ctx, tracked->Run, start);
  if (!started) {
    detail::warnSave(start, started.error());
    tracked->Dirty = true;  // for the writer's first write
  }
  Background.Spawn(tracked->Strand, detail::writeLoop(tracked));
  co_return ImportTracker(tracked);
}

}  // namespace core
