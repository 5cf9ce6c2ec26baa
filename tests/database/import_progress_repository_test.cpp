/*
 * Runs ImportProgressRepository against a real database and checks which writes a progress row
 * accepts. Tests write through Start and Save and read back through Get; each helper call builds
 * its own repository, so a result comes from the table and not from state kept in an object. A run
 * number says which import owns the row, and a sequence number orders the writes within that run.
 * SetUp empties the shared database, so each test starts without rows.
 */
#include "database/import_progress_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "database/fixture.h"

namespace {

using accountstest::awaitable;
using accountstest::Db;
using database::ImportProgressRepository;
using models::ImportProgress;
using namespace std::chrono_literals;

Db& db() {
  static Db d("import_progress_repo");
  return d;
}

const base::Context background = base::Context::Background();

// The id is fixed, so successive records meet in one row; a test that needs a second row changes
// ImportID afterwards.
ImportProgress progress(std::string state, std::int64_t stored = 0,
                        std::optional<std::int64_t> total = std::nullopt, std::int64_t bytes = 0,
                        std::optional<std::string> message = {}) {
  return ImportProgress{"the-id", std::move(state), stored, total, bytes, std::move(message)};
}

class ImportProgressRepo : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  template <class Body>
  void Run(Body body) {
    // Results leave the body through variables captured by reference, so the helpers rely on
    // WithPool returning after the coroutine has ended.
    accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> awaitable<void> {
      ImportProgressRepository repo(pool);
      co_await body(repo);
    });
  }

  base::Result<ImportProgress> Get(const std::string& id, std::chrono::seconds maxAge = 1h) {
    base::Result<ImportProgress> out;
    Run([&](ImportProgressRepository& repo) -> awaitable<void> {
      out = co_await repo.GetImportProgress(background, id, maxAge);
    });
    return out;
  }
  void Start(std::int64_t run, const ImportProgress& p) {
    Run([&](ImportProgressRepository& repo) -> awaitable<void> {
      CO_REQUIRE_OK(co_await repo.StartImportProgress(background, run, p));
    });
  }
  void Save(std::int64_t run, std::int64_t seq, const ImportProgress& p) {
    Run([&](ImportProgressRepository& repo) -> awaitable<void> {
      CO_REQUIRE_OK(co_await repo.SaveImportProgress(background, run, seq, p));
    });
  }
};

TEST_F(ImportProgressRepo, AnUnknownIdIsNotFound) {
  auto r = Get("never");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), database::ErrImportNotFound));
}

// Writes of one import may arrive in any order: only a newer one of the row's own import counts.
TEST_F(ImportProgressRepo, OnlyTheNewestWriteOfTheRowsOwnImportCounts) {
  Start(7, progress("receiving"));
  EXPECT_EQ(Get("the-id"), progress("receiving"));

  Save(7, 2, progress("storing", 2, 5));
  Save(7, 1, progress("storing", 1, 5));  // late
  EXPECT_EQ(Get("the-id"), progress("storing", 2, 5));
  Save(7, 2, progress("storing", 9, 9));  // the same number again
  EXPECT_EQ(Get("the-id"), progress("storing", 2, 5));
  // Run 8 does not own the row yet, so even sequence 100 against the stored 2 changes nothing.
  Save(8, 100, progress("done", 5, 5, 0, "another import's"));
  EXPECT_EQ(Get("the-id"), progress("storing", 2, 5));
  Save(7, 3, progress("done", 5, 5, 123, "Modpack 'x' imported successfully with 5 files."));
  EXPECT_EQ(Get("the-id"),
            progress("done", 5, 5, 123, "Modpack 'x' imported successfully with 5 files."));

  // A new import under the same id takes the row over from the start; the old one's writes
  // no longer count.
  Start(8, progress("receiving"));
  EXPECT_EQ(Get("the-id"), progress("receiving"));
  // Sequence numbers count within a run: 50 from the displaced run 7 is ignored, while 1 from run
  // 8 is accepted next, although the row had reached 3 before the takeover.
  Save(7, 50, progress("failed", 0, std::nullopt, 0, "old"));
  EXPECT_EQ(Get("the-id"), progress("receiving"));
  Save(8, 1, progress("downloading", 0, std::nullopt, 4096));
  EXPECT_EQ(Get("the-id"), progress("downloading", 0, std::nullopt, 4096));
  EXPECT_EQ(db().Count("import_progress"), 1);
}

// A write for a row that is gone (removed as stale, or whose start was never written) makes it.
TEST_F(ImportProgressRepo, AWriteWithoutARowMakesOne) {
  Save(3, 4, progress("committing", 1, 1));
  EXPECT_EQ(Get("the-id"), progress("committing", 1, 1));
  // The new row keeps the run and sequence of the write, which later writes are measured against.
  EXPECT_EQ(db().Value("SELECT run::text || '/' || seq::text FROM import_progress"), "3/4");
}

TEST_F(ImportProgressRepo, OldRowsAreForgottenAndRemoved) {
  Start(1, progress("done"));
  ImportProgress other = progress("storing");
  other.ImportID = "fresh";
  Start(2, other);
  // Backdating the row replaces waiting: at an age of 2 hours it is hidden by a limit of 1 hour
  // and found with 3, so a read that rejects it does not delete it.
  db().Exec(
      "UPDATE import_progress SET updated_at = now() - interval '2 hours' "
      "WHERE import_id = 'the-id'");
  EXPECT_FALSE(Get("the-id", 1h));
  EXPECT_TRUE(Get("the-id", 3h));
  EXPECT_TRUE(Get("fresh", 1h));
  Run([&](ImportProgressRepository& repo) -> awaitable<void> {
    auto removed = co_await repo.DeleteStaleImportProgress(background, 1h);
    CO_REQUIRE_OK(removed);
    EXPECT_EQ(*removed, 1);
  });
  EXPECT_EQ(db().Value("SELECT string_agg(import_id, ',') FROM import_progress"), "fresh");
}

}  // namespace
