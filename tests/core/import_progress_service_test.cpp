// Import progress on its way to the database: writes held to the interval (the last change
// always written), the end written at once, an abandoned import recorded as failed, and the
// writer a task of the group that shutdown ends.
#include "core/import_progress_service.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "database/fixture.h"

namespace {

namespace asio = boost::asio;
using accountstest::awaitable;
using accountstest::Db;
using namespace std::chrono_literals;
using Row = std::vector<std::optional<std::string>>;

Db& db() {
  static Db d("import_progress_service");
  return d;
}

// state, files_stored, files_total, bytes_downloaded, message and seq of the id's row; empty
// when there is none.
Row row(const std::string& id) {
  auto rows = db().Query(
      "SELECT state, files_stored::text, files_total::text, bytes_downloaded::text, message, "
      "seq::text FROM import_progress WHERE import_id = $1",
      {id});
  return rows.empty() ? Row{} : rows[0];
}

const std::optional<std::string> none;

class Tracking : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  // Runs body(service) with a service of `interval` on the test database; afterwards the
  // group's tasks must end on their own (each tracker was finished or abandoned), or with the
  // group's cancellation when `cancel` says so.
  template <class Body>
  void Go(std::chrono::milliseconds interval, Body body, bool cancel = false) {
    accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> awaitable<void> {
      database::ImportProgressRepository repo(pool);
      base::TaskGroup tasks;
      core::ImportProgressService service(repo, co_await asio::this_coro::executor, tasks,
                                          interval);
      co_await body(service, tasks);
      if (cancel) tasks.Cancel();
      bool ended = co_await tasks.Wait(std::chrono::steady_clock::now() + 30s);
      EXPECT_TRUE(ended) << tasks.Running() << " writers left";
    });
  }
};

TEST(ImportIDs, LettersDigitsAndDashesUpToSixtyFour) {
  for (std::string_view ok : {"a", "0", "-", "A-z-9", "3f2c9a0e-5b1d-4c8e-9f00-123456789abc"})
    EXPECT_TRUE(core::ValidImportID(ok)) << ok;
  EXPECT_TRUE(core::ValidImportID(std::string(64, 'x')));
  EXPECT_FALSE(core::ValidImportID(std::string(65, 'x')));
  for (std::string_view bad : {"", "a b", "a_b", "a.b", "a/b", "%41", "\xc3\xa9", "a\n"})
    EXPECT_FALSE(core::ValidImportID(bad)) << bad;
}

// However many reports come, nothing is written within the interval; the end is written at
// once with everything reported: the start and the end are the only writes.
TEST_F(Tracking, ReportsWithinTheIntervalCostNoWrite) {
  Go(1h, [](const core::ImportProgressService& s, base::TaskGroup&) -> awaitable<void> {
    auto tracker = co_await s.Track(base::Context::Background(), "busy");
    EXPECT_EQ(row("busy"), (Row{"receiving", "0", none, "0", none, "0"}));
    importer::ProgressListener* l = tracker.Listener();
    CO_REQUIRE(l != nullptr);
    l->Enter(importer::ImportStage::Downloading);
    l->SetFilesTotal(20000);
    for (int i = 0; i < 20000; ++i) {
      l->Downloaded(1000);
      l->FileStored();
    }
    l->FileSkipped();
    l->Enter(importer::ImportStage::Committing);
    EXPECT_EQ(row("busy"), (Row{"receiving", "0", none, "0", none, "0"}));
    co_await tracker.Finish(true, "Modpack 'Busy' imported successfully with 20000 files.");
    EXPECT_EQ(row("busy"), (Row{"done", "20000", "20000", "20000000",
                                "Modpack 'Busy' imported successfully with 20000 files.", "1"}));
    EXPECT_EQ(tracker.Listener(), nullptr);
  });
}

// The last change reaches the database within an interval without any further report, and
// skipped files leave the total.
TEST_F(Tracking, TheLastChangeIsWrittenWithoutAnotherReport) {
  Go(5ms, [](const core::ImportProgressService& s, base::TaskGroup&) -> awaitable<void> {
    auto tracker = co_await s.Track(base::Context::Background(), "slow");
    importer::ProgressListener* l = tracker.Listener();
    l->Enter(importer::ImportStage::Downloading);
    l->SetFilesTotal(4);
    l->Downloaded(300);
    l->FileStored();
    l->FileSkipped();
    l->Downloaded(12);
    l->FileStored();
    const Row want{"downloading", "2", "3", "312", none};
    co_await accountstest::Eventually([&] {
      Row r = row("slow");
      if (r.size() == 6) r.pop_back();  // seq: however many writes it took
      return r == want;
    });
    co_await tracker.Finish(false, "Import failed: manifest.json not found in archive");
    Row end = row("slow");
    end.pop_back();
    EXPECT_EQ(
        end, (Row{"failed", "2", "3", "312", "Import failed: manifest.json not found in archive"}));
  });
}

// A tracker that goes without Finish (a request ended in some unforeseen way) leaves the import
// failed, and its writer ends.
TEST_F(Tracking, AnAbandonedImportEndsAsFailed) {
  Go(1h, [](const core::ImportProgressService& s, base::TaskGroup& tasks) -> awaitable<void> {
    {
      auto tracker = co_await s.Track(base::Context::Background(), "gone");
      tracker.Listener()->SetFilesTotal(2);
      tracker.Listener()->FileStored();
      EXPECT_EQ(tasks.Running(), 1u);
    }
    co_await accountstest::Eventually([&] { return tasks.Running() == 0; });
    EXPECT_EQ(row("gone"), (Row{"failed", "1", "2", "0", "Import failed", "1"}));
  });
}

// Tracking an id again starts over; tracking removes rows older than the retention; a group
// that is cancelled ends the writers of imports still running.
TEST_F(Tracking, StartsOverRemovesStaleRowsAndEndsWithTheGroup) {
  db().Exec(
      "INSERT INTO import_progress (import_id, run, seq, state, updated_at) VALUES "
      "('stale', 1, 5, 'done', now() - interval '2 hours'), ('again', 1, 5, 'done', now())");
  Go(
      1h,
      [](const core::ImportProgressService& s, base::TaskGroup& tasks) -> awaitable<void> {
        auto tracker = co_await s.Track(base::Context::Background(), "again");
        EXPECT_EQ(row("again"), (Row{"receiving", "0", none, "0", none, "0"}));
        EXPECT_EQ(row("stale"), Row{});
        auto progress = co_await s.GetProgress(base::Context::Background(), "again");
        CO_REQUIRE_OK(progress);
        EXPECT_EQ(progress->State, "receiving");
        auto stale = co_await s.GetProgress(base::Context::Background(), "stale");
        EXPECT_FALSE(stale);
        EXPECT_EQ(tasks.Running(), 1u);
        tasks.Cancel();
        co_await accountstest::Eventually([&] { return tasks.Running() == 0; });
      },
      true);
}

}  // namespace
