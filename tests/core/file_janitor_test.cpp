/*
 * Checks the cleanup of stored files against a PostgreSQL database and temporary directories: the
 * FileJanitorService that removes store files no modpack names, the StoreLock that keeps its runs
 * apart from imports and from each other, and the LeftoverJanitor that removes old unused textures
 * and temporaries. Tests lay out files and rows, run coroutines through Go or Sweep, then compare
 * directory listings and captured log lines. An Instance plays one process, so two of them in one
 * test share a database and a store as two processes would. Whether someone waits for the lock is
 * read from PostgreSQL's own views.
 */
#include "core/file_janitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/importer/simple_zip.h"
#include "database/fixture.h"
#include "importer/support.h"
#include "support/database.h"
#include "support/wait.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using accountstest::awaitable;
using accountstest::Db;
using accountstest::LogCapture;
using testsupport::EventuallyHolds;
using testsupport::Sha1Hex;
using testsupport::TempDir;

Db& db() {
  // Built on first use and shared by all tests of this program, which is why both fixtures clear
  // it in SetUp.
  static Db d("modpacks_janitor");
  return d;
}

// One process's share of the system: its pools, repository, store lock and janitor. The lock
// pool's connections carry `name` as their application name, so tests can watch them.
struct Instance {
  // Members are destroyed in reverse order: the janitor goes before the lock and the repository it
  // was built from, and those before the pools.
  std::shared_ptr<pg::Pool> Pool, LockPool;
  std::unique_ptr<database::ModpackRepository> Repo;
  std::unique_ptr<database::StoreLock> Lock;
  std::unique_ptr<core::FileJanitorService> Janitor;

  Instance(asio::any_io_executor ex, const std::string& url, const std::string& store,
           asio::thread_pool& blocking, const std::string& name) {
    // value() throws if the pool cannot be created, so an Instance has either both pools or does
    // not come into being.
    Pool = pg::Pool::Create(ex, url).value();
    LockPool =
        pg::Pool::Create(ex, testsupport::WithSetting(url, "application_name", name)).value();
    Repo = std::make_unique<database::ModpackRepository>(*Pool);
    Lock = std::make_unique<database::StoreLock>(*LockPool);
    Janitor = std::make_unique<core::FileJanitorService>(*Repo, store, *Lock, blocking);
  }
  // Awaited at the end of a test's body, after its runs have finished and its leases are released,
  // while the executor is still there to serve it.
  awaitable<void> Close() {
    co_await Pool->Close();
    co_await LockPool->Close();
  }
};

// A janitor run on a task of its own; Done is set once it has returned.
struct RunTask {
  testsupport::DoneFlag Done;
  // The run uses `janitor` by reference, so the Instance that owns it must stay until Finish has
  // returned.
  RunTask(asio::any_io_executor ex, const core::FileJanitorService& janitor) {
    asio::co_spawn(ex, janitor.CleanOrphanedFiles(base::Context::Background()),
                   [done = Done](std::exception_ptr) { done.Set(); });
  }
  awaitable<bool> Finish() const { return Done.Wait(); }
};

class Janitor : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  // Runs body(ex, blocking) in a coroutine.
  template <class Body>
  void Go(Body body) {
    auto run = [&](asio::any_io_executor ex, base::Pools pools) -> awaitable<void> {
      co_await body(ex, pools.Blocking);
    };
    testsupport::RunWithPools(run, 1, 4);
  }

  // A file named by the digest of `content`; returns the name.
  std::string Stored(const std::string& content) {
    // The name follows from the content alone, so a test can work it out again with Sha1Hex
    // instead of keeping the result.
    std::string name = Sha1Hex(content);
    testsupport::WriteFile(store.Path() / name, content);
    return name;
  }
  void Reference(const std::string& modpack, const std::string& hash, bool active = true) {
    // Inserts the modpack only if its name is new, so `active` counts on the first call for a name
    // and later calls just add files.
    db().Exec(
        "INSERT INTO modpacks (name, display_name, minecraft_version, is_active) "
        "SELECT $1, '', '', $2 WHERE NOT EXISTS (SELECT 1 FROM modpacks WHERE name = $1)",
        {modpack, active ? "true" : "false"});
    // The path 'p' and the size 1 are the same for each row, as these tests care only about the
    // hash.
    db().Exec(
        "INSERT INTO modpack_files (modpack_id, relative_path, file_hash, file_size) "
        "SELECT id, 'p', $2, 1 FROM modpacks WHERE name = $1",
        {modpack, hash});
  }
  bool Has(const std::string& name) const {
    // symlink_status looks at the link itself, so a link counts as present even when its target is
    // gone.
    return fs::exists(fs::symlink_status(store.Path() / name));
  }
  // Joined as text because the expected log lines spell paths in just this way.
  std::string Path(const std::string& name) const { return store.Str() + "/" + name; }

  // gtest builds a new fixture for each test, so each one starts with an empty store.
  TempDir store;
};

TEST_F(Janitor, RemovesUnreferencedFilesAndLeavesDirectoriesAlone) {
  std::string live = Stored("live content");
  std::string inactive = Stored("content of a withdrawn modpack");
  std::string orphanA = Stored("left by a failed import");
  std::string orphanB = Stored("another leftover");
  Reference("current", live);
  // A modpack that is not active protects its files just the same: `inactive` is among the files
  // kept below.
  Reference("withdrawn", inactive, false);
  // Names compare exactly: the upper-case form of a live digest is not live.
  std::string upper = live;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testsupport::WriteFile(store.Path() / upper, "x");
  testsupport::WriteFile(store.Path() / ".DS_Store", "x");
  fs::create_directories(store.Path() / "sub" / "deeper");
  // The same name as an orphan at the top level, which goes while this one stays: names below the
  // top level are not looked at.
  testsupport::WriteFile(store.Path() / "sub" / orphanA, "not at the top level");
  fs::create_directories(store.Path() / importer::IncomingDir);
  // Even a partial file survives here, since the run leaves the directory for incoming files
  // alone.
  testsupport::WriteFile(store.Path() / importer::IncomingDir / "0123456789abcdef.tmp", "partial");
  // A link goes, its target stays.
  fs::create_symlink(store.Path() / live, store.Path() / "link-to-live");

  LogCapture log;
  Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
    Instance a(ex, db().Url(), store.Str(), blocking, "janitor_a");
    co_await a.Janitor->CleanOrphanedFiles(base::Context::Background());
    co_await a.Close();
  });

  std::vector<std::string> removed = {".DS_Store", upper, "link-to-live", orphanA, orphanB};
  // Removals are expected in byte order of the names. The digests' place in it is not evident from
  // the contents, so the list is sorted instead of written out in order.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {"Janitor: Starting orphaned file cleanup..."};
  for (const auto& n : removed) want.push_back("Janitor: Removed orphaned file " + Path(n));
  // The 5 are the entries of `removed`; the link counts as one file.
  want.push_back("Janitor: Cleanup complete. Removed 5 orphaned files.");
  EXPECT_EQ(log.Messages(), want);

  auto left = testsupport::List(store.Path());
  std::vector<std::string> keep = {std::string(importer::IncomingDir), inactive, live, "sub"};
  std::sort(keep.begin(), keep.end());
  EXPECT_EQ(left, keep);
  std::vector<std::string> inSub = {"deeper", orphanA};
  // The digest may sort before or after "deeper".
  std::sort(inSub.begin(), inSub.end());
  EXPECT_EQ(testsupport::List(store.Path() / "sub"), inSub);
  EXPECT_EQ(testsupport::List(store.Path() / importer::IncomingDir),
            std::vector<std::string>{"0123456789abcdef.tmp"});
}

TEST_F(Janitor, EachFailureIsLoggedAsItsOwnLine) {
  // Only the names are worked out here; the files are stored further down, just before the blocks
  // that need them.
  std::string orphan = Sha1Hex("orphan");
  std::string stuck = Sha1Hex("stuck");
  bool immutable = false;

  // Store missing.
  {
    std::string missing = store.Str() + "/gone";
    LogCapture log;
    Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
      Instance a(ex, db().Url(), missing, blocking, "janitor_a");
      co_await a.Janitor->CleanOrphanedFiles(base::Context::Background());
      co_await a.Close();
    });
    // Exactly two lines: a run that cannot list the store ends there and writes no completion
    // line.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Janitor: Starting orphaned file cleanup...",
                                        "Janitor: Error reading storage directory " + missing +
                                            ": open " + missing + ": No such file or directory"}));
  }

  // Database unreachable: nothing is removed though the store could be listed.
  {
    // This file outlives the block, and is the one that can be removed in the last block.
    Stored("orphan");
    LogCapture log;
    Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
      // Creating the pools must succeed even so, since Instance calls value() on them; the failure
      // is to show only when the run first needs the database.
      Instance a(ex, "postgresql://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=5",
                 store.Str(), blocking, "janitor_a");
      co_await a.Janitor->CleanOrphanedFiles(base::Context::Background());
      co_await a.Close();
    });
    auto msgs = log.Messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "Janitor: Starting orphaned file cleanup...");
    // Only the beginning is compared, as the rest is the text of the connection failure.
    EXPECT_TRUE(msgs[1].starts_with("Janitor: Error getting live hashes from DB: ")) << msgs[1];
    EXPECT_TRUE(Has(orphan));
  }

  // A file that cannot be removed is logged, skipped, and not counted; the next one still goes.
  Stored("stuck");
  // The immutable flag stops removal even by root, which permission bits would not. Setting it
  // needs privileges and a file system that knows it, so without them the rest of the test is
  // skipped.
  immutable = testsupport::Run({"chattr", "+i", Path(stuck)}) == 0;
  if (!immutable) GTEST_SKIP() << "this file system has no immutable files";
  {
    LogCapture log;
    Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
      Instance a(ex, db().Url(), store.Str(), blocking, "janitor_a");
      co_await a.Janitor->CleanOrphanedFiles(base::Context::Background());
      co_await a.Close();
    });
    // The flag has to come off again, or the store directory could not be deleted after the test.
    // Done before the checks, so that none of them can get in the way.
    testsupport::Run({"chattr", "-i", Path(stuck)});
    // The digests' order decides which comes first.
    std::vector<std::string> want = {"Janitor: Starting orphaned file cleanup..."};
    for (const auto& n : std::set<std::string>{orphan, stuck}) {
      if (n == stuck)
        want.push_back("Janitor: Failed to remove orphaned file " + Path(n) + ": remove " +
                       Path(n) + ": Operation not permitted");
      else
        want.push_back("Janitor: Removed orphaned file " + Path(n));
    }
    // Only the file that went is counted, though two were tried.
    want.push_back("Janitor: Cleanup complete. Removed 1 orphaned files.");
    EXPECT_EQ(log.Messages(), want);
    EXPECT_TRUE(Has(stuck));
    EXPECT_FALSE(Has(orphan));
  }
}

// Two failed attempts of the run `name` (its lock connection rolled back twice): it is waiting.
awaitable<bool> runIsWaiting(pg::Pool& pool, std::string name) {
  // pg_stat_activity shows just the latest query of a connection, so start times are gathered over
  // several polls. Two different ones mean two rollbacks, while the same one seen twice counts
  // once. The set is shared because each poll is a new coroutine.
  auto seen = std::make_shared<std::set<std::string>>();
  auto twoRollbacks = [&pool, name, seen]() -> awaitable<bool> {
    auto rows =
        co_await pool.Query(base::Context::Background(),
                            "SELECT query_start::text FROM pg_stat_activity "
                            "WHERE application_name = $1 AND state = 'idle' AND query = 'ROLLBACK'",
                            name);
    // A failed query adds nothing, and the next poll tries again.
    if (rows)
      while (rows->Next()) {
        std::string at;
        if (rows->Scan(at)) seen->insert(at);
      }
    co_return seen->size() >= 2;
  };
  co_return co_await EventuallyHolds(twoRollbacks);
}

// An import under way has met an old orphan (its content was already stored) and stored a new
// file, but not committed yet, when a run starts: in this process, or in another one sharing the
// database and the store. The run waits, and then keeps both.
TEST_F(Janitor, RunWaitsForImportsUnderWay) {
  for (bool sameProcess : {true, false}) {
    SCOPED_TRACE(sameProcess ? "same process" : "other process");
    // SetUp runs once per test and not per round, so the second round has to empty the database
    // and the store itself.
    db().Clear();
    fs::remove_all(store.Path());
    fs::create_directories(store.Path());
    std::string met = Stored("old orphan that the import contains too");
    std::string unrelated = Stored("an orphan nobody wants");
    struct stat before {};
    // The inode number noted here shows at the end whether the import kept the file it met or
    // replaced it.
    ASSERT_EQ(::stat(Path(met).c_str(), &before), 0);
    // Beside the store and not in it, where the archive would itself be an orphan and spoil the
    // count.
    fs::path archive = store.Path().parent_path() / (store.Path().filename().string() + ".zip");
    testsupport::MakeZip(
        archive, {testsupport::Entry("config/old.txt", "old orphan that the import contains too"),
                  testsupport::Entry("config/new.txt", "brand new content")});
    std::string fresh = Sha1Hex("brand new content");

    LogCapture log;
    Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
      Instance importing(ex, db().Url(), store.Str(), blocking, "janitor_a");
      Instance other(ex, db().Url(), store.Str(), blocking, "janitor_b");
      // In the first round the run and the import draw on the same lock pool, so the lock must
      // also hold between two connections of one process.
      Instance& cleaning = sameProcess ? importing : other;

      // Taken before the import looks at the store. Without it a run could delete `met` after the
      // import had found it there and before its row is committed.
      auto guard = co_await importing.Janitor->GuardImport(base::Context::Background());
      CO_REQUIRE_OK(guard);
      auto files = importer::SimpleZipImporter(store.Str()).Import(archive.string());
      CO_REQUIRE_OK(files);

      RunTask run(ex, *cleaning.Janitor);
      // Only once the run is known to have tried and failed do the next three checks mean
      // anything; before that, the files could be there just because the run had not begun.
      EXPECT_TRUE(co_await runIsWaiting(*importing.Pool, sameProcess ? "janitor_a" : "janitor_b"));
      EXPECT_TRUE(Has(met));
      EXPECT_TRUE(Has(fresh));
      EXPECT_TRUE(Has(unrelated));  // the run has not started deleting at all

      models::Modpack m;
      m.Name = "pack";
      // Committed while the guard is still held, so that the run, once let in, finds both hashes
      // in the database.
      auto saved = co_await importing.Repo->CreateModpackTx(base::Context::Background(), m, *files);
      EXPECT_TRUE(saved.has_value());
      // Must come after the commit: the other way round, the run could read the live hashes before
      // the new rows exist and delete both files.
      co_await guard->Release();
      EXPECT_TRUE(co_await run.Finish());

      co_await importing.Close();
      co_await other.Close();
    });
    fs::remove(archive);

    EXPECT_TRUE(Has(met));
    EXPECT_TRUE(Has(fresh));
    EXPECT_FALSE(Has(unrelated));
    struct stat after {};
    ASSERT_EQ(::stat(Path(met).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // met, not rewritten
    // The waiting leaves no line of its own, and the count is 1 because `met` and `fresh` were
    // spared.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Janitor: Starting orphaned file cleanup...",
                                        "Janitor: Removed orphaned file " + Path(unrelated),
                                        "Janitor: Cleanup complete. Removed 1 orphaned files."}));
  }
}

// An import that starts while a run holds the lock waits for the run to end, in any process.
TEST_F(Janitor, ImportsWaitForARunUnderWay) {
  Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
    Instance a(ex, db().Url(), store.Str(), blocking, "janitor_a");
    Instance b(ex, db().Url(), store.Str(), blocking, "janitor_b");
    // The outer result tells whether the call worked, the inner optional whether the lock was
    // obtained. A taken lock is thus an empty value and not an error.
    auto run = co_await a.Lock->TryExclusive(base::Context::Background());
    CO_REQUIRE_OK(run);
    CO_REQUIRE(run->has_value());
    // While a run holds it, no second run gets it either.
    auto second = co_await b.Lock->TryExclusive(base::Context::Background());
    CO_REQUIRE_OK(second);
    EXPECT_FALSE(second->has_value());

    // Held by shared pointers because the coroutine below is detached, and nothing awaits it
    // directly.
    auto got = std::make_shared<std::atomic<bool>>(false);
    auto guarded = std::make_shared<std::optional<database::StoreLock::Lease>>();
    asio::co_spawn(
        ex,
        [&b, got, guarded]() -> awaitable<void> {
          auto g = co_await b.Janitor->GuardImport(base::Context::Background());
          // The lease is moved out so that it outlives this coroutine. `got` is set even if the
          // guard failed, which is why `guarded` is checked on its own later.
          if (g) guarded->emplace(std::move(*g));
          *got = true;
        },
        asio::detached);
    auto waiting = [&a]() -> awaitable<bool> {
      // An import waits inside the database, where it shows as an advisory lock not granted,
      // whereas a waiting run rolls back and tries again. Exactly one such entry is expected: the
      // import's.
      auto row = co_await a.Pool->QueryRow(
          base::Context::Background(),
          "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
      std::int64_t n = 0;
      co_return row && row->Scan(n) && n == 1;
    };
    EXPECT_TRUE(co_await EventuallyHolds(waiting));
    // Checked only after the wait has been seen, so a false here means blocked and not merely not
    // started.
    EXPECT_FALSE(got->load());
    co_await (*run)->Release();
    auto obtained = [got]() -> awaitable<bool> { co_return got->load(); };
    EXPECT_TRUE(co_await EventuallyHolds(obtained));
    EXPECT_TRUE(guarded->has_value());
    // The lease has to be given back before the pools are closed below.
    if (guarded->has_value()) co_await (*guarded)->Release();
    co_await a.Close();
    co_await b.Close();
  });
}

// Runs of two processes at once never both try one file: each orphan is removed once, and no
// removal fails.
TEST_F(Janitor, RunsOfTwoProcessesTakeTurns) {
  std::vector<std::string> orphans;
  for (int i = 0; i < 200; ++i) orphans.push_back(Stored("orphan " + std::to_string(i)));
  std::string live = Stored("live");
  Reference("pack", live);

  LogCapture log;
  Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
    Instance a(ex, db().Url(), store.Str(), blocking, "janitor_a");
    Instance b(ex, db().Url(), store.Str(), blocking, "janitor_b");
    // Both runs start before either is awaited, so they compete for the lock. The one that comes
    // second lists a store already cleaned.
    RunTask first(ex, *a.Janitor), second(ex, *b.Janitor);
    EXPECT_TRUE(co_await first.Finish());
    EXPECT_TRUE(co_await second.Finish());
    co_await a.Close();
    co_await b.Close();
  });

  std::size_t removedLines = 0, failedLines = 0;
  std::vector<std::string> completions;
  for (const auto& m : log.Messages()) {
    if (m.starts_with("Janitor: Removed orphaned file ")) ++removedLines;
    if (m.starts_with("Janitor: Failed")) ++failedLines;
    if (m.starts_with("Janitor: Cleanup complete.")) completions.push_back(m);
  }
  // One line per orphan over both runs together: a file taken twice would show as an extra line or
  // as a failure.
  EXPECT_EQ(removedLines, orphans.size());
  EXPECT_EQ(failedLines, 0u);
  // Either run may finish first, so the lines are sorted; "Removed 0" comes before "Removed 200".
  std::sort(completions.begin(), completions.end());
  EXPECT_EQ(completions,
            (std::vector<std::string>{"Janitor: Cleanup complete. Removed 0 orphaned files.",
                                      "Janitor: Cleanup complete. Removed 200 orphaned files."}));
  EXPECT_EQ(testsupport::List(store.Path()), std::vector<std::string>{live});
}

// --- leftovers: texture files no profile names, temporaries of killed processes ---

// Sets a file's times `ago` into the past: both, or only its modification time (an upload that
// relied on it since has set its access time).
void backdate(const fs::path& p, std::chrono::hours ago, bool accessToo = true) {
  auto then = std::chrono::system_clock::now() - ago;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  // utimensat takes the access time first and the modification time second.
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  // UTIME_NOW in the nanoseconds field makes the kernel use the current time and ignore the
  // seconds.
  if (!accessToo) times[0] = {0, UTIME_NOW};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  // One sweep over the test's directories with the database at `url`.
  void Sweep(const std::string& url) {
    // Each sweep has a pool and a janitor of its own, local to this coroutine, which awaits the
    // sweep before it closes the pool. The url is a parameter so that a test can name a database
    // that does not answer.
    auto sweep = [&](asio::any_io_executor ex, base::Pools pools) -> awaitable<void> {
      auto pool = pg::Pool::Create(ex, url).value();
      database::UserRepository users(*pool);
      core::LeftoverJanitor janitor(users, {store.Str(), textures.Str(), temp.Str()},
                                    pools.Blocking);
      co_await janitor.Sweep(base::Context::Background());
      co_await pool->Close();
    };
    testsupport::RunWithPools(sweep, 1, 2);
  }
  // A file of `dir` with some content, `ago` old.
  fs::path Put(const fs::path& dir, const std::string& name, std::chrono::hours ago) {
    // Creates the directory for incoming files on first use and does nothing for one that exists.
    fs::create_directories(dir);
    testsupport::WriteFile(dir / name, "content of " + name);
    // Must follow the write, which sets the times to now.
    backdate(dir / name, ago);
    return dir / name;
  }

  TempDir store, textures, temp;
};

TEST_F(Leftovers, UnusedTexturesAndOldTemporariesGoEverythingElseStays) {
  // An hour beyond the limit and an hour within it, so the time the test itself takes cannot move
  // a file across.
  const auto old = core::LeftoverAge + std::chrono::hours(1);
  const auto recent = core::LeftoverAge - std::chrono::hours(1);
  std::string skin = Sha1Hex("skin"), cape = Sha1Hex("cape"), orphan = Sha1Hex("orphan"),
              inFlight = Sha1Hex("in flight"), reused = Sha1Hex("reused"),
              recentOrphan = Sha1Hex("recent orphan");
  std::int64_t id = db().InsertUser("Steve", "steve@example.com", "x");
  // The update relies on InsertUser having made a profile row for the user; without one, skin and
  // cape would be unreferenced and go.
  db().Exec("UPDATE profiles SET skin_hash = $1, cape_hash = $2 WHERE user_id = $3",
            {skin, cape, std::to_string(id)});
  db().InsertUser("Alex", "alex@example.com", "x");  // a profile without textures

  for (const auto& name : {skin, cape, orphan}) Put(textures.Path(), name, old);
  // Written by an upload whose row is not written yet, and one an upload has just relied on.
  Put(textures.Path(), inFlight, std::chrono::hours(0));
  // Put sets both times back; the second call then moves the access time to now and leaves the
  // modification time old. The file must stay, so its age cannot be judged by the modification
  // time alone.
  backdate(Put(textures.Path(), reused, old), old, false);
  Put(textures.Path(), recentOrphan, recent);
  std::string upper = orphan;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Old and named by no profile, yet these stay: their names are neither a lower-case digest nor
  // that of an upload's temporary. The FileJanitorService, by contrast, removes an upper-case name
  // from the store.
  for (const auto& name : {upper, std::string("steve.png"), std::string(".upload-x.txt")})
    Put(textures.Path(), name, old);
  fs::create_directories(textures.Path() / Sha1Hex("a directory"));
  // Here and in the directories below, an old temporary is paired with a younger one that differs
  // only in its digits, so that age alone decides.
  Put(textures.Path(), ".upload-1122334455.tmp", old);
  Put(textures.Path(), ".upload-6677889900.tmp", std::chrono::hours(0));

  fs::path incoming = store.Path() / importer::IncomingDir;
  Put(incoming, "1122334455.tmp", old);
  Put(incoming, "6677889900.tmp", recent);
  Put(store.Path(), Sha1Hex("the store's own orphan"), old);  // the FileJanitorService's

  Put(temp.Path(), "modpack-1234567.zip", old);
  Put(temp.Path(), "modpack-7654321.zip", recent);
  Put(temp.Path(), "multipart-12345678", old);
  // These three are as old as those that go. A matching prefix or ending is not enough:
  // modpack-1234567.zip is removed, modpack-notes.zip is not.
  Put(temp.Path(), "someone-elses.zip", old);
  Put(temp.Path(), "modpack-notes.zip", old);
  Put(temp.Path(), "multipart-notes.txt", old);

  LogCapture log;
  Sweep(db().Url());

  // Takes its argument by value, so the braced lists below can be passed directly and come back in
  // the order of a listing.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(testsupport::List(textures.Path()),
            sorted({skin, cape, inFlight, reused, recentOrphan, upper, "steve.png", ".upload-x.txt",
                    Sha1Hex("a directory"), ".upload-6677889900.tmp"}));
  EXPECT_EQ(testsupport::List(incoming), std::vector<std::string>{"6677889900.tmp"});
  // The directory for incoming files itself stays, as does the old orphan beside it: of the store,
  // this janitor cleans only that directory.
  EXPECT_EQ(testsupport::List(store.Path()),
            sorted({std::string(importer::IncomingDir), Sha1Hex("the store's own orphan")}));
  EXPECT_EQ(testsupport::List(temp.Path()), sorted({"modpack-7654321.zip", "modpack-notes.zip",
                                                    "someone-elses.zip", "multipart-notes.txt"}));
  // Sorted on both sides, so the order in which the directories are swept is left open. One
  // texture and four temporaries went, and there is no line for the start or the end of a sweep.
  EXPECT_EQ(
      sorted(log.Messages()),
      sorted(
          {"Janitor: Removed unreferenced texture file " + textures.Str() + "/" + orphan,
           "Janitor: Removed leftover temporary file " + textures.Str() + "/.upload-1122334455.tmp",
           "Janitor: Removed leftover temporary file " + incoming.string() + "/1122334455.tmp",
           "Janitor: Removed leftover temporary file " + temp.Str() + "/modpack-1234567.zip",
           "Janitor: Removed leftover temporary file " + temp.Str() + "/multipart-12345678"}));

  // A second pass finds nothing more, and says nothing.
  LogCapture again;
  // The files spared for their age still have about an hour to go, so they are spared again.
  Sweep(db().Url());
  EXPECT_EQ(again.Messages(), std::vector<std::string>{});
}

// Without the digests in use no texture file goes; temporaries need no database and still do.
// Directories that do not exist are no failure.
TEST_F(Leftovers, DatabaseDownSparesEveryTexture) {
  const auto old = core::LeftoverAge + std::chrono::hours(1);
  std::string orphan = Sha1Hex("orphan");
  Put(textures.Path(), orphan, old);
  Put(temp.Path(), "modpack-1.zip", old);
  // Takes the directory for incoming files away along with the store.
  fs::remove_all(store.Path());
  LogCapture log;
  Sweep("postgresql://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=5");
  EXPECT_EQ(testsupport::List(textures.Path()), std::vector<std::string>{orphan});
  EXPECT_EQ(testsupport::List(temp.Path()), std::vector<std::string>{});
  auto msgs = log.Messages();
  // Exactly two lines, so the missing store directory was passed over in silence.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(msgs[0].starts_with("Janitor: Error getting texture hashes from DB: ")) << msgs[0];
  EXPECT_EQ(msgs[1], "Janitor: Removed leftover temporary file " + temp.Str() + "/modpack-1.zip");
}

// A lease whose connection was lost says so, and what is committed with it is not committed.
TEST_F(Janitor, LostLeaseIsSeenAndCommitsNothing) {
  Go([&](asio::any_io_executor ex, asio::thread_pool& blocking) -> awaitable<void> {
    Instance a(ex, db().Url(), store.Str(), blocking, "janitor_a");
    auto lease = co_await a.Lock->Shared(base::Context::Background());
    CO_REQUIRE_OK(lease);
    // Shows that the lease stands before its connection is ended, so the failure below comes from
    // the loss.
    CO_REQUIRE_OK(co_await lease->Held(base::Context::Background()));
    // Sent through Pool, whose connections do not carry the name. The query ends every connection
    // called janitor_a, which are those of LockPool, the lease's among them.
    auto killed = co_await a.Pool->Exec(
        base::Context::Background(),
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
        std::string("janitor_a"));
    CO_REQUIRE_OK(killed);
    auto held = co_await lease->Held(base::Context::Background());
    CO_REQUIRE(!held);
    // Is finds the error by identity through any wrapping, while the text must add what was met
    // after the prefix.
    EXPECT_TRUE(base::Is(held.error(), database::ErrStoreLockLost)) << held.error().Text();
    EXPECT_TRUE(held.error().Text().starts_with("store lock lost: ")) << held.error().Text();
    // A lost lease is released like any other.
    co_await lease->Release();

    // The lock pool must get over the lost connection and supply a working one for the new lease.
    auto again = co_await a.Lock->Shared(base::Context::Background());
    CO_REQUIRE_OK(again);
    killed = co_await a.Pool->Exec(
        base::Context::Background(),
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
        std::string("janitor_a"));
    CO_REQUIRE_OK(killed);
    models::Modpack m;
    m.Name = "pack";
    // No file with this digest is in the store; the commit deals with rows alone.
    std::vector<models::ModpackFile> files = {{0, "a.txt", Sha1Hex("a"), 1, ""}};
    // The connection is already gone when this starts, so the commit, which is tied to the lease,
    // has to fail with the lock's own error.
    auto saved = co_await a.Repo->CreateModpackTx(base::Context::Background(), *again, m, files);
    CO_REQUIRE(!saved);
    EXPECT_TRUE(base::Is(saved.error(), database::ErrStoreLockLost)) << saved.error().Text();

    // A lease that stands commits, and the lock ends with it.
    auto fine = co_await a.Lock->Shared(base::Context::Background());
    CO_REQUIRE_OK(fine);
    // The same modpack and files as in the refused attempt, now with a lease that stands.
    auto committed = co_await a.Repo->CreateModpackTx(base::Context::Background(), *fine, m, files);
    EXPECT_TRUE(committed.has_value()) << committed.error().Text();
    auto run = co_await a.Lock->TryExclusive(base::Context::Background());
    CO_REQUIRE_OK(run);
    // Obtained although `fine` was never released here, so the commit did end the shared lock.
    EXPECT_TRUE(run->has_value());
    if (*run) co_await (*run)->Release();
    co_await a.Close();
  });
  // One row of each kind, from the second attempt; the refused one left nothing behind.
  EXPECT_EQ(db().Count("modpacks"), 1);
  EXPECT_EQ(db().Count("modpack_files"), 1);
}

}  // namespace
