/*
 * Real imports run here against a PostgreSQL database and temporary directories, and are judged by
 * the returned result, the rows, the stored files, the advisory locks and the janitor runs they
 * leave. A test builds an archive and a request, and Go then creates a fresh Stack, runs the
 * test's coroutine over it and closes it. Tests that interfere in the middle of an import put it
 * on a task of its own through Started, wait until pg_locks or a mirror server's request count
 * shows the step reached, and then cancel the context or kill the lock's connection. The database
 * is shared by the tests and cleared before each one, so leftover rows cannot decide a result.
 */
#include "core/modpack_import_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/importer/store.h"
#include "database/fixture.h"
#include "importer/support.h"
#include "lib/http/address_filter.h"
#include "support/gate_server.h"
#include "support/wait.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using accountstest::awaitable;
using accountstest::Db;
using accountstest::LogCapture;
using boost::json::array;
using boost::json::object;
using testsupport::Entry;
using testsupport::EventuallyHolds;
using testsupport::Sha1Hex;
using testsupport::TempDir;

// Created on the first call and then kept for the rest of the process. The lock queries below
// filter on the current database, so locks held in other databases of the same server do not
// disturb the counts.
Db& db() {
  static Db d("modpacks_import_service");
  return d;
}

// Locks of this test's database, as the server sees them now.
awaitable<std::int64_t> count(pg::Pool& pool, const char* sql) {
  auto row = co_await pool.QueryRow(base::Context::Background(), sql);
  // No count can be -1, so after a failed query the caller's comparison with 0 or 1 fails as well,
  // and a polling condition simply stays false.
  std::int64_t n = -1;
  if (!row || !row->Scan(n)) ADD_FAILURE() << "could not count: " << sql;
  co_return n;
}
// pg_locks covers the whole server, hence the filter on the database. The lock's key and mode are
// not looked at: shared and exclusive holders both count, so an expected 1 depends on nothing else
// in this database holding an advisory lock.
constexpr const char* kHeldStoreLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
    "database = (SELECT oid FROM pg_database WHERE datname = current_database())";
// An import queued behind an exclusive holder shows up here as one row. The row disappears when
// the lock is granted or when the wait is given up.
constexpr const char* kWaitingStoreLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
    "database = (SELECT oid FROM pg_database WHERE datname = current_database())";
// Any lock a session of this database waits for (a row insert waiting on another transaction).
constexpr const char* kWaitingLocks =
    "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE NOT l.granted AND a.datname = current_database()";

// The import's parts as the server wires them: pools, repository, store lock, janitor, the
// group its runs go to, and the service.
struct Stack {
  // Members are destroyed in reverse order, so the service goes first and the pools go last, each
  // part before the ones it was built from. Keep that order when adding a member.
  std::shared_ptr<pg::Pool> Pool, LockPool;
  std::unique_ptr<database::ModpackRepository> Repo;
  std::unique_ptr<database::StoreLock> Lock;
  std::unique_ptr<core::FileJanitorService> Janitor;
  std::unique_ptr<base::TaskGroup> Background;
  std::unique_ptr<core::ModpackImportService> Service;

  Stack(asio::any_io_executor ex, base::Pools pools, core::ModpackImportSettings settings) {
    Pool = pg::Pool::Create(ex, db().Url()).value();
    // The store lock draws on a pool of its own: a lock held for a whole import does not use up a
    // connection of the repository's pool, and a test can kill the lock's session without touching
    // that pool.
    LockPool = pg::Pool::Create(ex, db().Url()).value();
    Repo = std::make_unique<database::ModpackRepository>(*Pool);
    Lock = std::make_unique<database::StoreLock>(*LockPool);
    // StoragePath is read here before the settings are moved into the service below. The other way
    // round, the janitor could be given a moved-from string.
    Janitor = std::make_unique<core::FileJanitorService>(*Repo, settings.StoragePath, *Lock,
                                                         pools.Blocking);
    Background = std::make_unique<base::TaskGroup>();
    Service = std::make_unique<core::ModpackImportService>(*Repo, *Janitor, pools,
                                                           std::move(settings), *Background);
  }
  // Lets janitor runs end, then closes the pools.
  awaitable<void> Close() {
    // The latest time point amounts to no deadline, so a run that does not end hangs the test. The
    // wait comes first because a run still needs connections for the repository and the store
    // lock.
    co_await Background->Wait(std::chrono::steady_clock::time_point::max());
    co_await Pool->Close();
    co_await LockPool->Close();
  }
};

// A download filter that also lets the tests' servers on 127.0.0.1 be reached.
std::shared_ptr<const http::AddressFilter> AllowingLoopback() {
  // With the default filter a download from a loopback server is refused: the last case of
  // RefusalsOfTheImportersAreTheirOwnErrors leaves it in place and expects "not a public address".
  return std::make_shared<const http::AddressFilter>(http::ParseNetworks("127.0.0.1").value());
}

core::ModpackImport URLImport(std::string page) {
  core::ModpackImport req;
  req.ImporterType = "curseforge";
  req.Method = "url";
  // The page itself is not served by any test server. What matters is its last path segment, which
  // becomes the slug of the search: ".../modpacks/gone" leads to the route ending in "slug=gone".
  req.SourceURL = std::move(page);
  req.Upload = base::Fail(base::Error("no upload"));  // not looked at
  req.Modpack.Name = "cf";
  return req;
}

std::size_t janitorStarts(const LogCapture& log) {
  std::size_t n = 0;
  for (const auto& m : log.Messages())
    if (m == "Janitor: Starting orphaned file cleanup...") ++n;
  return n;
}

// An import started on a task of its own; Done is set once it has returned.
struct Started {
  // Shared with the coroutine, so the result has a place to go even if this object is destroyed
  // first. The optional is empty until the import returns, which keeps "not finished" apart from
  // "failed". In the tests' !**import.Result, the first star reaches the optional, the second the
  // import's result, and the negation asks for an error.
  std::shared_ptr<std::optional<base::Result<std::size_t>>> Result =
      std::make_shared<std::optional<base::Result<std::size_t>>>();
  testsupport::DoneFlag Done;

  // The service and the request are captured by reference and must outlive the import, which is
  // why the tests keep the request in a local variable and wait for Finished. The context is
  // copied, and the tests cancel their own copy later, so copies have to share one cancellation.
  Started(asio::any_io_executor ex, const core::ModpackImportService& svc,
          const core::ModpackImport& req, base::Context ctx) {
    auto importing = [&svc, &req, ctx, result = Result, done = Done]() -> awaitable<void> {
      auto r = co_await svc.Import(ctx, req);
      // Stored before the flag is set, so a waiter that sees the flag can dereference the result.
      result->emplace(std::move(r));
      done.Set();
    };
    // The closure itself is passed, not the coroutine it would return. co_spawn keeps its copy of
    // the closure until the coroutine ends; calling it here instead would leave the coroutine
    // reading captures that die with this constructor.
    asio::co_spawn(ex, importing, asio::detached);
  }
  awaitable<bool> Finished() const { return Done.Wait(); }
};

class ImportService : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  // Runs body(stack) in a coroutine over a fresh stack, then closes it.
  template <class Body>
  void Go(core::ModpackImportSettings settings, Body body) {
    auto run = [&](asio::any_io_executor ex, base::Pools pools) -> awaitable<void> {
      // The settings are moved out of Go's own parameter, which was taken by value, so a caller
      // can adjust its settings and pass them to a second Go.
      Stack s(ex, pools, std::move(settings));
      // A body that returns early still comes back here, so the stack is closed after a failed
      // requirement too.
      co_await body(s);
      co_await s.Close();
    };
    testsupport::RunWithPools(run, 2, 4);
  }
  // An empty key stands for a server without a CurseForge key, which the service answers with
  // ErrCurseForgeKeyMissing.
  core::ModpackImportSettings Settings(std::string key = "") const {
    core::ModpackImportSettings s;
    s.StoragePath = store_.Str();
    s.CurseForgeAPIKey = std::move(key);
    s.TempDir = temp_.Str();
    // A loopback origin, so a test that sets none of its own does not reach the public API. Tests
    // that need answers replace it with their fake server's URL.
    s.CurseForgeAPIOrigin = "http://127.0.0.1:1";
    return s;
  }
  std::string Archive(const array& entries) {
    // The counter gives each archive of a test its own name (pack0.zip, pack1.zip), so a later one
    // does not overwrite an earlier one still to be imported.
    fs::path p = work_.Path() / ("pack" + std::to_string(n_++) + ".zip");
    testsupport::MakeZip(p, entries);
    return p.string();
  }
  // The default name matters: two imports that both use it collide on the rule for active
  // modpacks, and the row that blocks a commit in CancelledDuringTheCommitGivesTheLockBack is
  // inserted under the same 'pack'.
  core::ModpackImport FileImport(std::string archive, std::string name = "pack") const {
    core::ModpackImport req;
    req.ImporterType = "simple";
    req.Method = "file";
    req.Upload = std::move(archive);
    req.Modpack.Name = std::move(name);
    req.Modpack.DisplayName = "Shown";
    req.Modpack.MinecraftVersion = "1.20.1";
    return req;
  }

  // Source archives, stored content and downloads have separate directories, so a listing of
  // store_ or temp_ shows just what the service put there.
  TempDir work_, store_, temp_;
  int n_ = 0;
};

// A request may have several faults at once, and the expected error shows which check comes first.
// No importer gets as far as opening the archive.
TEST_F(ImportService, RefusalsComeInTheirOrderAndTouchNothing) {
  const base::Error uploadFailed{"the upload's own failure"};
  std::string good = Archive(array{Entry("a.txt", "alpha")});
  struct Case {
    std::string Name;
    bool WithKey;
    std::string Type, Method;
    bool UploadOK;
    const base::Error* Want;
  };
  // The order is type, then key, then method and upload. "type before method" has an unknown type,
  // an unknown method and a failed upload, and must report the type. "simple by url" also carries
  // a failed upload but reports the unsupported method, so the upload counts for the file method
  // alone. "Simple" and "File" show that the comparison respects case.
  const std::vector<Case> cases = {
      {"no type", true, "", "file", true, &core::ErrInvalidImporterType},
      {"type in other case", true, "Simple", "file", true, &core::ErrInvalidImporterType},
      {"type before method", true, "zip", "nonsense", false, &core::ErrInvalidImporterType},
      {"no key, before the upload", false, "curseforge", "file", false,
       &core::ErrCurseForgeKeyMissing},
      {"no key, before the method", false, "curseforge", "nonsense", true,
       &core::ErrCurseForgeKeyMissing},
      {"the upload's failure unchanged", true, "modrinth", "file", false, &uploadFailed},
      {"simple by url", true, "simple", "url", false, &core::ErrURLImportUnsupported},
      {"modrinth by url", true, "modrinth", "url", true, &core::ErrURLImportUnsupported},
      {"unknown method", true, "simple", "File", true, &core::ErrInvalidImportMethod},
      {"curseforge, unknown method", true, "curseforge", "", true, &core::ErrInvalidImportMethod},
  };
  // Captured ahead of the loop, so the janitor count at the end covers every case together.
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Go(Settings(c.WithKey ? "the-key" : ""), [&](Stack& s) -> awaitable<void> {
      core::ModpackImport req = FileImport(good);
      req.ImporterType = c.Type;
      req.Method = c.Method;
      if (!c.UploadOK) req.Upload = base::Fail(uploadFailed);
      auto r = co_await s.Service->Import(base::Context::Background(), req);
      CO_REQUIRE(!r);
      EXPECT_TRUE(base::Is(r.error(), *c.Want)) << r.error().Text();
      EXPECT_EQ(s.Background->Running(), 0u);
    });
  }
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(testsupport::List(store_.Path()), std::vector<std::string>{});
  EXPECT_EQ(janitorStarts(log), 0u);
}

// The lock is given back before the answer, whichever step fails; only a commit starts a run.
TEST_F(ImportService, LockIsGivenBackOnEveryWayOut) {
  // Content without a row in modpack_files, stored under its SHA-1 as the service's own files are.
  // It is the bait for the janitor: it has to survive the failed first import and be gone after
  // the first commit.
  testsupport::WriteFile(store_.Path() / Sha1Hex("leftover"), "leftover");
  std::string first = Archive(array{Entry("a.txt", "alpha"), Entry("b/c.txt", "gamma")});
  std::string second = Archive(array{Entry("d.txt", "delta")});
  std::string broken = (work_.Path() / "broken.zip").string();
  testsupport::WriteFile(broken, "not a zip at all");
  LogCapture log;
  Go(Settings(), [&](Stack& s) -> awaitable<void> {
    auto bad = co_await s.Service->Import(base::Context::Background(), FileImport(broken));
    CO_REQUIRE(!bad);
    EXPECT_TRUE(base::Is(bad.error(), core::ErrImportFailed));
    EXPECT_NE(bad.error().Text(), core::ErrImportFailed.Text());  // the importer's own text
    // The archive's fault, which the client may be told.
    EXPECT_FALSE(base::Is(bad.error(), core::ErrImportFailedInternally));
    EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);
    EXPECT_EQ(s.Background->Running(), 0u);

    auto ok = co_await s.Service->Import(base::Context::Background(), FileImport(first));
    CO_REQUIRE_OK(ok);
    // The result counts the files of the modpack: a.txt and b/c.txt make 2, the same number as the
    // rows in modpack_files checked at the end.
    EXPECT_EQ(*ok, 2u);
    // The run went to the group, which waits for it. It takes the store exclusively as soon as
    // the import has let go, so the locks are counted once it is over.
    co_await s.Background->Wait(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);
    EXPECT_FALSE(fs::exists(store_.Path() / Sha1Hex("leftover")));

    // A second active modpack of the same name breaks the schema's rule.
    auto dup = co_await s.Service->Import(base::Context::Background(), FileImport(second));
    CO_REQUIRE(!dup);
    EXPECT_TRUE(base::Is(dup.error(), core::ErrSaveFailed));
    // 23505 is PostgreSQL's code for a unique violation. Finding it in the text shows that the
    // database refused the name and that its cause was kept in the error.
    EXPECT_NE(dup.error().Text().find("(SQLSTATE 23505)"), std::string::npos) << dup.error().Text();
    EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);
    EXPECT_EQ(s.Background->Running(), 0u);
  });
  EXPECT_EQ(db().Count("modpacks"), 1);
  EXPECT_EQ(db().Value("SELECT display_name FROM modpacks"), "Shown");
  // Both rows belong to the first import. The duplicate failed as a whole and left no row for
  // d.txt, although its content had already reached the store.
  EXPECT_EQ(db().Count("modpack_files"), 2);
  EXPECT_TRUE(fs::exists(store_.Path() / Sha1Hex("delta")));  // for a later run
  EXPECT_EQ(janitorStarts(log), 1u);
  auto msgs = log.Messages();
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(), "Janitor: Cleanup complete. Removed 1 orphaned files."),
      msgs.end());
}

// The client goes away while the commit waits on another transaction: the commit fails, and the
// lock is given back all the same.
TEST_F(ImportService, CancelledDuringTheCommitGivesTheLockBack) {
  std::string archive = Archive(array{Entry("a.txt", "alpha")});
  LogCapture log;
  Go(Settings(), [&](Stack& s) -> awaitable<void> {
    // An uncommitted active modpack of the same name holds the import's row insert.
    auto blocker = co_await s.Pool->Begin(base::Context::Background());
    CO_REQUIRE_OK(blocker);
    auto inserted = co_await blocker->Exec(
        base::Context::Background(),
        "INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ('pack', '', '')");
    CO_REQUIRE_OK(inserted);

    base::Context ctx = base::Context::WithCancel();
    core::ModpackImport req = FileImport(archive);
    Started import(co_await asio::this_coro::executor, *s.Service, req, ctx);

    pg::Pool& pool = *s.Pool;
    auto commitWaits = [&pool]() -> awaitable<bool> {
      // The one waiting lock is the import's insert, waiting for the blocker's transaction to end.
      // The query therefore looks at locks of any type, not at advisory ones.
      co_return co_await count(pool, kWaitingLocks) == 1;
    };
    EXPECT_TRUE(co_await EventuallyHolds(commitWaits));
    EXPECT_EQ(co_await count(pool, kHeldStoreLocks), 1);  // held across the commit
    ctx.Cancel();
    // The import has to end while the blocker is still open. Rolling back first would let the
    // insert go through, and the test would no longer show that the cancellation ended the wait.
    CO_REQUIRE(co_await import.Finished());
    CO_REQUIRE(!**import.Result);
    const base::Error& err = (*import.Result)->error();
    EXPECT_TRUE(base::Is(err, core::ErrSaveFailed)) << err.Text();
    EXPECT_EQ(co_await count(pool, kHeldStoreLocks), 0);
    EXPECT_EQ(s.Background->Running(), 0u);
    (void)co_await blocker->Rollback(base::Context::Background());
  });
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(janitorStarts(log), 0u);
}

// The client goes away while a janitor run holds the store: the import gives up its place in
// line and stores nothing.
TEST_F(ImportService, CancelledWhileWaitingForTheStore) {
  std::string archive = Archive(array{Entry("a.txt", "alpha")});
  Go(Settings(), [&](Stack& s) -> awaitable<void> {
    // The test plays the janitor run itself by taking the exclusive lock. The result has two
    // layers: an error if the attempt failed, and an empty value if the store was in use, so both
    // are checked.
    auto run = co_await s.Lock->TryExclusive(base::Context::Background());
    CO_REQUIRE_OK(run);
    CO_REQUIRE(run->has_value());

    base::Context ctx = base::Context::WithCancel();
    core::ModpackImport req = FileImport(archive);
    Started import(co_await asio::this_coro::executor, *s.Service, req, ctx);

    pg::Pool& pool = *s.Pool;
    auto inLine = [&pool]() -> awaitable<bool> {
      co_return co_await count(pool, kWaitingStoreLocks) == 1;
    };
    EXPECT_TRUE(co_await EventuallyHolds(inLine));
    ctx.Cancel();
    CO_REQUIRE(co_await import.Finished());
    CO_REQUIRE(!**import.Result);
    const base::Error& err = (*import.Result)->error();
    EXPECT_TRUE(base::Is(err, core::ErrImportFailed)) << err.Text();
    // The lock is the database's business, not the client's.
    EXPECT_TRUE(base::Is(err, core::ErrImportFailedInternally));
    EXPECT_EQ(co_await count(pool, kWaitingStoreLocks), 0);
    EXPECT_EQ(co_await count(pool, kHeldStoreLocks), 1);  // the run's own
    co_await (*run)->Release();
  });
  EXPECT_EQ(testsupport::List(store_.Path()), std::vector<std::string>{});
  EXPECT_EQ(db().Count("modpacks"), 0);
}

// A URL import downloads into the configured directory and leaves nothing there, whether the
// download fails, the import fails or it succeeds.
TEST_F(ImportService, DownloadedArchiveGoesToTheTempDirAndIsRemoved) {
  testsupport::FakeServer api;
  fs::path served = Archive(
      array{Entry("manifest.json",
                  boost::json::serialize(object{{"files", array{}}, {"overrides", "overrides"}})),
            Entry("overrides/config/x.toml", "x = 1")});
  // Each slug leads through a chain of requests: the search gives an id, the id's file list gives
  // a download URL, and that URL serves the archive. my-pack goes through 77 to a real zip, junk
  // goes through 78 to a body that is no zip, and gone stops at an empty search result.
  api.SetRoutes({
      {"/v1/mods/search?gameId=432&slug=my-pack",
       object{{"body", R"({"data":[{"id":77,"slug":"my-pack"}]})"}}},
      {"/v1/mods/77/files",
       object{
           {"body", boost::json::serialize(object{
                        {"data", array{object{{"id", 1}, {"downloadUrl", api.URL("/p.zip")}}}}})}}},
      {"/p.zip", object{{"body_file", served.string()}}},
      {"/v1/mods/search?gameId=432&slug=gone", object{{"body", R"({"data":[]})"}}},
      {"/v1/mods/search?gameId=432&slug=junk",
       object{{"body", R"({"data":[{"id":78,"slug":"junk"}]})"}}},
      {"/v1/mods/78/files",
       object{{"body",
               boost::json::serialize(object{
                   {"data", array{object{{"id", 2}, {"downloadUrl", api.URL("/junk.zip")}}}}})}}},
      {"/junk.zip", object{{"body", "not a zip at all"}}},
  });
  core::ModpackImportSettings settings = Settings("the-key");
  settings.CurseForgeAPIOrigin = api.URL();
  settings.Importers.Downloads = AllowingLoopback();
  LogCapture log;
  Go(settings, [&](Stack& s) -> awaitable<void> {
    auto failed = co_await s.Service->Import(base::Context::Background(),
                                             URLImport("https://example.invalid/modpacks/gone"));
    CO_REQUIRE(!failed);
    EXPECT_TRUE(base::Is(failed.error(), core::ErrDownloadFailed)) << failed.error().Text();
    EXPECT_EQ(failed.error().Text(), "modpack with slug 'gone' not found");
    // A slug that does not exist is not counted as this server's fault, unlike the missing
    // directory at the end of the test.
    EXPECT_FALSE(base::Is(failed.error(), core::ErrDownloadFailedInternally));
    EXPECT_EQ(testsupport::List(temp_.Path()), std::vector<std::string>{});
    EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);

    // Downloaded, but no archive: removed all the same.
    auto junk = co_await s.Service->Import(base::Context::Background(),
                                           URLImport("https://example.invalid/modpacks/junk"));
    CO_REQUIRE(!junk);
    EXPECT_TRUE(base::Is(junk.error(), core::ErrImportFailed)) << junk.error().Text();
    EXPECT_EQ(testsupport::List(temp_.Path()), std::vector<std::string>{});
    EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);

    auto ok = co_await s.Service->Import(base::Context::Background(),
                                         URLImport("https://example.invalid/modpacks/my-pack"));
    CO_REQUIRE_OK(ok);
    // Just overrides/config/x.toml counts; manifest.json describes the pack and is not one of its
    // files.
    EXPECT_EQ(*ok, 1u);
    EXPECT_EQ(testsupport::List(temp_.Path()), std::vector<std::string>{});
  });
  std::size_t intoTempDir = 0;
  for (const auto& m : log.Messages())
    if (m.starts_with("Importer: Successfully downloaded modpack to " + temp_.Str() + "/modpack-"))
      ++intoTempDir;
  // junk and my-pack were downloaded, while gone failed before there was anything to fetch.
  // Without this count the empty listings above would also hold if the downloads went to some
  // other directory.
  EXPECT_EQ(intoTempDir, 2u);
  // The overrides folder named in the manifest is stripped, so overrides/config/x.toml is recorded
  // as config/x.toml.
  EXPECT_EQ(db().Value("SELECT relative_path FROM modpack_files"), "config/x.toml");

  // No directory to download into: this server's fault, whose text names the directory.
  settings.TempDir = (temp_.Path() / "missing").string();
  Go(settings, [&](Stack& s) -> awaitable<void> {
    auto failed = co_await s.Service->Import(base::Context::Background(),
                                             URLImport("https://example.invalid/modpacks/my-pack"));
    CO_REQUIRE(!failed);
    EXPECT_TRUE(base::Is(failed.error(), core::ErrDownloadFailedInternally))
        << failed.error().Text();
    // The internal kind is a narrower form of the general one, so a caller that tests for
    // ErrDownloadFailed alone still catches it.
    EXPECT_TRUE(base::Is(failed.error(), core::ErrDownloadFailed));
    EXPECT_NE(failed.error().Text().find(settings.TempDir), std::string::npos);
  });
}

// A Modrinth pack whose files are downloaded from `urls` (each file's content `content`), with
// one override.
std::string modrinthIndex(const std::vector<std::string>& urls, const std::string& content) {
  array files;
  // With two URLs the index lists mods/m0.jar from the first and mods/m1.jar from the second. Hash
  // and size come from the same content, so it must equal what the mirror serves; "mod content"
  // gives a fileSize of 11.
  for (std::size_t i = 0; i < urls.size(); ++i)
    files.push_back(object{{"path", "mods/m" + std::to_string(i) + ".jar"},
                           {"hashes", object{{"sha1", Sha1Hex(content)}}},
                           {"downloads", array{urls[i].c_str()}},
                           {"fileSize", content.size()}});
  return boost::json::serialize(
      object{{"formatVersion", 1}, {"game", "minecraft"}, {"name", "p"}, {"files", files}});
}

// The request ends (its client went away, or shutdown cut it off) while a download waits on a
// silent peer: the transfer aborts, no further file is fetched, and nothing is committed. The
// file is not skipped as a failed download would be.
TEST_F(ImportService, CancelledDuringADownloadStopsTheImport) {
  // This mirror is not opened in the test, so the first download can end just by being cut off.
  testsupport::GateServer mirror("mod content");
  core::ModpackImport req = FileImport(Archive(
      array{Entry("modrinth.index.json",
                  modrinthIndex({mirror.URL("/a.jar"), mirror.URL("/b.jar")}, "mod content")),
            Entry("overrides/config/x.toml", "x = 1")}));
  req.ImporterType = "modrinth";
  LogCapture log;
  core::ModpackImportSettings settings = Settings();
  settings.Importers.Downloads = AllowingLoopback();
  Go(settings, [&](Stack& s) -> awaitable<void> {
    base::Context ctx = base::Context::WithCancel();
    Started import(co_await asio::this_coro::executor, *s.Service, req, ctx);
    // The count reaches 1 once the first file has been requested, which puts the cancellation in
    // the middle of a transfer and not ahead of it.
    auto downloading = [&mirror]() -> awaitable<bool> { co_return mirror.Count() == 1; };
    CO_REQUIRE(co_await EventuallyHolds(downloading));
    ctx.Cancel();
    CO_REQUIRE(co_await import.Finished());
    CO_REQUIRE(!**import.Result);
    const base::Error& err = (*import.Result)->error();
    EXPECT_TRUE(base::Is(err, core::ErrImportFailed)) << err.Text();
    EXPECT_EQ(err.Text(), "import stopped");
    EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);
    EXPECT_EQ(s.Background->Running(), 0u);
  });
  // Still 1 after the import has returned: the index lists a second file, and an import that went
  // on past the aborted one would have asked for it.
  EXPECT_EQ(mirror.Count(), 1u);
  EXPECT_EQ(db().Count("modpacks"), 0);
  for (const auto& m : log.Messages()) EXPECT_EQ(m.find("WARN"), std::string::npos) << m;
}

// The connection that holds the import's store lock drops while the import downloads: the lock
// is gone (a janitor run could take the store), so the import commits nothing and says why.
TEST_F(ImportService, LostStoreLockCommitsNothing) {
  testsupport::GateServer mirror("mod content");
  core::ModpackImport req = FileImport(Archive(
      array{Entry("modrinth.index.json", modrinthIndex({mirror.URL("/a.jar")}, "mod content"))}));
  req.ImporterType = "modrinth";
  LogCapture log;
  core::ModpackImportSettings settings = Settings();
  settings.Importers.Downloads = AllowingLoopback();
  Go(settings, [&](Stack& s) -> awaitable<void> {
    // This context is not cancelled, so the failure expected below has to come from the lost lock.
    Started import(co_await asio::this_coro::executor, *s.Service, req,
                   base::Context::Background());
    auto downloading = [&mirror]() -> awaitable<bool> { co_return mirror.Count() == 1; };
    CO_REQUIRE(co_await EventuallyHolds(downloading));
    CO_REQUIRE(co_await count(*s.Pool, kHeldStoreLocks) == 1);
    // The inner call runs once for each advisory lock held in this database, so a result of 1
    // means that one lock was found and its session told to end.
    auto killed = co_await count(
        *s.Pool,
        "SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' AND "
        "granted AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    EXPECT_EQ(killed, 1);
    // The store is free for a janitor run now, while the import goes on.
    pg::Pool& pool = *s.Pool;
    // pg_terminate_backend sends a signal and does not wait for the session to be gone, so the
    // lock may remain for a moment and has to be polled for.
    auto released = [&pool]() -> awaitable<bool> {
      co_return co_await count(pool, kHeldStoreLocks) == 0;
    };
    CO_REQUIRE(co_await EventuallyHolds(released));
    // Taking the store exclusively proves that the import no longer protects it. The lock is
    // released again so that the count of 0 at the end speaks for the import.
    auto run = co_await s.Lock->TryExclusive(base::Context::Background());
    CO_REQUIRE_OK(run);
    EXPECT_TRUE(run->has_value());
    if (*run) co_await (*run)->Release();

    // The download may finish only now, after the lock is gone, so the import reaches its commit
    // without it. Opened earlier, it could commit while it still held the lock.
    mirror.Open();
    CO_REQUIRE(co_await import.Finished());
    CO_REQUIRE(!**import.Result);
    const base::Error& err = (*import.Result)->error();
    EXPECT_TRUE(base::Is(err, core::ErrSaveFailed)) << err.Text();
    EXPECT_TRUE(err.Text().starts_with("store lock lost")) << err.Text();
    EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);
    EXPECT_EQ(s.Background->Running(), 0u);
  });
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(db().Count("modpack_files"), 0);
  EXPECT_EQ(janitorStarts(log), 0u);
}

// What the importers refuse under the limits and the download filter of the settings is a refusal
// (the handler's 422), not a failure: the cause's text is kept, and nothing is stored, recorded
// or left locked.
TEST_F(ImportService, RefusalsOfTheImportersAreTheirOwnErrors) {
  testsupport::FakeServer api;
  fs::path served = Archive(
      array{Entry("manifest.json",
                  boost::json::serialize(object{{"files", array{}}, {"overrides", "overrides"}})),
            Entry("overrides/a.txt", "a"), Entry("overrides/b.txt", "b")});
  api.SetRoutes({
      {"/v1/mods/search?gameId=432&slug=my-pack", object{{"body", R"({"data":[{"id":77}]})"}}},
      {"/v1/mods/77/files",
       object{
           {"body", boost::json::serialize(object{
                        {"data", array{object{{"id", 1}, {"downloadUrl", api.URL("/p.zip")}}}}})}}},
      {"/p.zip", object{{"body_file", served.string()}}},
  });
  std::string three = Archive(array{Entry("a.txt", "a"), Entry("b.txt", "b"), Entry("c.txt", "c")});
  // The two paths differ only in case, and the expected error treats them as one file.
  std::string clash = Archive(array{Entry("Mods/X.jar", "1"), Entry("mods/x.jar", "2")});

  struct Case {
    std::string Name;
    std::function<void(core::ModpackImportSettings&)> Change;
    core::ModpackImport Req;
    const base::Error* Want;
    std::string Text;  // in the error's text
  };
  // Each case changes just what it needs: three entries exceed a limit of 2, the clashing archive
  // needs no change, and the two page imports differ in whether the loopback download is let
  // through.
  const std::vector<Case> cases = {
      {"too many entries", [](auto& s) { s.Importers.Limits.Archive.MaxEntries = 2; },
       FileImport(three), &core::ErrImportRefused, "the archive has 3 entries"},
      {"names that fold together", [](auto&) {}, FileImport(clash), &core::ErrImportRefused,
       "paths \"Mods/X.jar\" and \"mods/x.jar\" name the same file"},
      {"a page's archive beyond the download limit",
       [](auto& s) {
         // Without this the address would be refused first and the size limit would not be
         // reached.
         s.Importers.Downloads = AllowingLoopback();
         // The served archive is well over this: the fixed zip headers of three entries take 3 *
         // (30 + 46) + 22 = 250 bytes before names and data.
         s.Importers.Limits.MaxDownloadBytes = 64;
       },
       URLImport("https://example.invalid/modpacks/my-pack"), &core::ErrDownloadRefused,
       "download larger than the limit of 64 bytes"},
      {"a page's archive on a refused address", [](auto&) {},
       URLImport("https://example.invalid/modpacks/my-pack"), &core::ErrDownloadRefused,
       "not a public address"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    core::ModpackImportSettings settings = Settings("the-key");
    settings.CurseForgeAPIOrigin = api.URL();
    // Applied last, so a case can override the settings made just above.
    c.Change(settings);
    Go(settings, [&](Stack& s) -> awaitable<void> {
      auto r = co_await s.Service->Import(base::Context::Background(), c.Req);
      CO_REQUIRE(!r);
      EXPECT_TRUE(base::Is(r.error(), *c.Want)) << r.error().Text();
      // Refusals stand apart from failures: unlike the internal errors, they do not match the
      // general kinds, so a caller can give them an answer of their own.
      EXPECT_FALSE(base::Is(r.error(), core::ErrImportFailed));
      EXPECT_FALSE(base::Is(r.error(), core::ErrDownloadFailed));
      EXPECT_NE(r.error().Text().find(c.Text), std::string::npos) << r.error().Text();
      EXPECT_EQ(co_await count(*s.Pool, kHeldStoreLocks), 0);
      EXPECT_EQ(s.Background->Running(), 0u);
    });
    EXPECT_EQ(testsupport::List(temp_.Path()), std::vector<std::string>{});
  }
  // The incoming directory may exist in the store, as an importer can have begun its work before
  // it refused. Any other name would be stored content.
  for (const auto& n : testsupport::List(store_.Path()))
    EXPECT_EQ(n, importer::IncomingDir) << "stored: " << n;
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(janitorStarts(log), 0u);
}

}  // namespace
