/*
 * Checks ModpackRepository on a real database: a modpack is stored together with its files, and
 * active modpacks are read back as a manifest or a summary, while file hashes are collected from
 * inactive ones too. Create and Manifest wrap one repository call each and hand back its result;
 * rows are inspected and altered by direct SQL through db(), on connections apart from the pool.
 * SetUp truncates the tables and restarts their ids, so no test depends on rows left by another.
 * The last test compares the SQL text itself with what the server holds.
 */
#include "database/modpack_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "database/fixture.h"
#include "lib/pg/errors.h"

namespace {

using accountstest::awaitable;
using accountstest::Db;
using database::ModpackRepository;
using models::ManifestEntry;
using models::Modpack;
using models::ModpackFile;

Db& db() {
  static Db d("modpacks_repo");
  return d;
}

const std::string kHashA(40, 'a');
const std::string kHashB(40, 'b');
const std::string kHashC(40, 'c');

Modpack pack(std::string name, std::string display = "Display", std::string version = "1.20.1") {
  Modpack m;
  // An id the caller brings is not used: the insert returns a new one, and this field must still
  // read 42 afterwards.
  m.ID = 42;
  m.Name = std::move(name);
  m.DisplayName = std::move(display);
  m.MinecraftVersion = std::move(version);
  return m;
}

ModpackFile file(std::string path, std::string hash, std::int64_t size, std::string url = {}) {
  // 77 does not match the modpack stored by the test, so a file row that kept it instead of the id
  // from the insert would fail the comparison.
  return {.ModpackID = 77,
          .RelativePath = std::move(path),
          .FileHash = std::move(hash),
          .FileSize = size,
          .DownloadURL = std::move(url)};
}

class ModpackRepo : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  template <class Body>
  void Run(Body body) {
    // The repository exists for one Run call; callers take results out through captured references
    // and read them once Run has returned.
    accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> awaitable<void> {
      ModpackRepository repo(pool);
      co_await body(repo);
    });
  }

  base::Result<void> Create(const Modpack& m, const std::vector<ModpackFile>& files) {
    base::Result<void> out;
    Run([&](ModpackRepository& repo) -> awaitable<void> {
      out = co_await repo.CreateModpackTx(base::Context::Background(), m, files);
    });
    return out;
  }

  base::Result<std::vector<ManifestEntry>> Manifest(const std::string& name) {
    base::Result<std::vector<ManifestEntry>> out;
    Run([&](ModpackRepository& repo) -> awaitable<void> {
      out = co_await repo.GetModpackManifest(base::Context::Background(), name);
    });
    return out;
  }
};

// The error itself, not a copy with the same text nor a wrapping of it.
void expectNoRows(const base::Result<std::vector<ManifestEntry>>& r) {
  // ASSERT leaves this helper but not the calling test, so a loop over names goes on; it also
  // keeps error() from being asked of a result that holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), pg::ErrNoRows));
  EXPECT_FALSE(r.error().Cause().has_value());
  EXPECT_EQ(r.error().Text(), "no rows in result set");
}

TEST_F(ModpackRepo, CreateModpackTxStoresTheRowAndEveryFileWithTheNewID) {
  Modpack m = pack("vanilla-plus", "Vanilla Plus", "1.20.1");
  std::vector<ModpackFile> files = {
      file("mods/a.jar", kHashA, 10, "https://cdn.example/a.jar"),
      file("config/b.toml", kHashB, 0),  // from the archive: no address
      file("config/copy-of-b.toml", kHashB, 0),
  };
  auto r = Create(m, files);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(m.ID, 42);  // the given record keeps its id

  auto rows = db().Query(
      "SELECT id, name, display_name, minecraft_version, is_active, updated_at IS NOT NULL, "
      "created_at = updated_at FROM modpacks");
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = *rows[0][0];
  EXPECT_EQ(rows[0][1], "vanilla-plus");
  EXPECT_EQ(rows[0][2], "Vanilla Plus");
  EXPECT_EQ(rows[0][3], "1.20.1");
  EXPECT_EQ(rows[0][4], "t");
  EXPECT_EQ(rows[0][5], "t");
  EXPECT_EQ(rows[0][6], "t");

  // Ids rise in the order of insertion, so this also shows that the files are stored in the order
  // of the vector.
  auto fileRows = db().Query(
      "SELECT modpack_id, relative_path, file_hash, file_size, download_url FROM modpack_files "
      "ORDER BY id");
  using Row = std::vector<std::optional<std::string>>;
  // Two paths with one hash stay two rows, and a file without an address is stored with an empty
  // text, not NULL.
  EXPECT_EQ(fileRows, (std::vector<Row>{
                          {id, "mods/a.jar", kHashA, "10", "https://cdn.example/a.jar"},
                          {id, "config/b.toml", kHashB, "0", ""},
                          {id, "config/copy-of-b.toml", kHashB, "0", ""},
                      }));
}

TEST_F(ModpackRepo, EmptyTextsAndAnEmptyFileListAreStoredAsGiven) {
  ASSERT_TRUE(Create(pack("", "", ""), {}).has_value());
  auto rows = db().Query("SELECT name, display_name, minecraft_version FROM modpacks");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"", "", ""}));
  EXPECT_EQ(db().Count("modpack_files"), 0);

  // An active modpack without files has an empty manifest, not a missing one.
  auto manifest = Manifest("");
  // The manifest join gives no rows here, just as for an unknown name; a second query for the
  // modpack itself tells the two apart.
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  EXPECT_TRUE(manifest->empty());
}

TEST_F(ModpackRepo, FailuresLeaveNoTraceAndComeBackUnchanged) {
  // Invalid UTF-8 in a text makes the server refuse the copy, after the insert succeeded.
  auto copy = Create(pack("broken"), {file("ok.txt", kHashA, 1), file("bad\xff.txt", kHashB, 1)});
  ASSERT_FALSE(copy.has_value());
  // SQLSTATE 22021 is PostgreSQL's character_not_in_repertoire: the byte 0xff in the second path
  // occurs nowhere in valid UTF-8.
  EXPECT_EQ(pg::SqlState(copy.error()), "22021") << copy.error().Text();
  // The insert had already gone through, so zero rows here require insert and copy to share one
  // transaction that is rolled back.
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(db().Count("modpack_files"), 0);

  // A second active modpack of a name breaks the schema's rule at the insert.
  ASSERT_TRUE(Create(pack("taken"), {file("a", kHashA, 1)}).has_value());
  auto twice = Create(pack("taken"), {file("b", kHashB, 1)});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(pg::SqlState(twice.error()), pg::UniqueViolation) << twice.error().Text();
  // The one row and the one file belong to the first 'taken'; the second attempt adds neither.
  EXPECT_EQ(db().Count("modpacks"), 1);
  EXPECT_EQ(db().Count("modpack_files"), 1);

  // A cancelled context stops it before anything is written.
  auto ctx = base::Context::WithCancel();
  // Cancelling before the call makes the outcome independent of timing.
  ctx.Cancel();
  base::Result<void> cancelled;
  const Modpack late = pack("late");
  const std::vector<ModpackFile> lateFiles = {file("c", kHashC, 1)};
  Run([&](ModpackRepository& repo) -> awaitable<void> {
    cancelled = co_await repo.CreateModpackTx(ctx, late, lateFiles);
  });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), pg::ErrCanceled)) << cancelled.error().Text();
  EXPECT_EQ(db().Count("modpacks"), 1);
}

TEST_F(ModpackRepo, ManifestListsTheActiveModpacksFiles) {
  ASSERT_TRUE(Create(pack("pack"), {file("mods/a.jar", kHashA, 5, "https://x/a.jar"),
                                    file("a-again.jar", kHashA, 5), file("b", kHashB, 7)})
                  .has_value());
  ASSERT_TRUE(Create(pack("other"), {file("c", kHashC, 9)}).has_value());

  auto manifest = Manifest("pack");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
  auto got = *manifest;
  // The statement has no ORDER BY, so the server may return the files in any order.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
  // a-again.jar and mods/a.jar share a hash and are both listed: the manifest goes by path, not by
  // content. The file of 'other' stays out.
  EXPECT_EQ(got, (std::vector<ManifestEntry>{
                     {"a-again.jar", kHashA, 5}, {"b", kHashB, 7}, {"mods/a.jar", kHashA, 5}}));
}

TEST_F(ModpackRepo, ManifestOfAMissingOrInactiveModpackIsErrNoRows) {
  ASSERT_TRUE(Create(pack("retired"), {file("a", kHashA, 1)}).has_value());
  ASSERT_TRUE(Create(pack("retired-empty"), {}).has_value());
  db().Exec("UPDATE modpacks SET is_active = FALSE");
  // For 'retired-empty' the existence check has to look at is_active as well, or it would come
  // back as an empty manifest instead of an error.
  for (const char* name : {"nothing-by-this-name", "retired", "retired-empty", "RETIRED"}) {
    SCOPED_TRACE(name);
    expectNoRows(Manifest(name));
  }
}

TEST_F(ModpackRepo, AllFileHashesAreDistinctAndIncludeInactiveModpacks) {
  base::Result<std::unordered_set<std::string>> hashes;
  Run([&](ModpackRepository& repo) -> awaitable<void> {
    hashes = co_await repo.GetAllFileHashes(base::Context::Background());
  });
  ASSERT_TRUE(hashes.has_value()) << hashes.error().Text();
  EXPECT_TRUE(hashes->empty());

  ASSERT_TRUE(Create(pack("one"), {file("a", kHashA, 1), file("a2", kHashA, 1)}).has_value());
  ASSERT_TRUE(Create(pack("two"), {file("b", kHashB, 1), file("a", kHashA, 1)}).has_value());
  db().Exec("UPDATE modpacks SET is_active = FALSE WHERE name = 'two'");
  Run([&](ModpackRepository& repo) -> awaitable<void> {
    hashes = co_await repo.GetAllFileHashes(base::Context::Background());
  });
  ASSERT_TRUE(hashes.has_value()) << hashes.error().Text();
  // kHashA is stored three times and appears once; kHashB belongs to the inactive 'two' alone, so
  // a filter on is_active would lose it.
  EXPECT_EQ(*hashes, (std::unordered_set<std::string>{kHashA, kHashB}));
}

TEST_F(ModpackRepo, SummaryListsActiveModpacksWithTheirUpdateTime) {
  base::Result<std::vector<models::ModpackSummary>> summary;
  auto read = [&] {
    Run([&](ModpackRepository& repo) -> awaitable<void> {
      summary = co_await repo.GetModpacksSummary(base::Context::Background());
    });
  };
  read();
  ASSERT_TRUE(summary.has_value()) << summary.error().Text();
  EXPECT_TRUE(summary->empty());

  ASSERT_TRUE(Create(pack("alpha"), {}).has_value());
  ASSERT_TRUE(Create(pack("beta"), {}).has_value());
  ASSERT_TRUE(Create(pack("gamma"), {}).has_value());
  db().Exec("UPDATE modpacks SET is_active = FALSE WHERE name = 'gamma'");
  db().Exec("UPDATE modpacks SET updated_at = '2024-05-06 07:08:09.5+00' WHERE name = 'beta'");
  read();
  ASSERT_TRUE(summary.has_value()) << summary.error().Text();
  auto got = *summary;
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "alpha");
  // The insert sends no time, so this one was set by the database.
  EXPECT_FALSE(got[0].UpdatedAt.IsZero());
  EXPECT_EQ(got[1].Name, "beta");
  // 07:08:09 is 25689 seconds after midnight, and 2024-05-06 00:00 UTC is 1714953600, which add up
  // to 1714979289; the .5 goes into the nanoseconds.
  EXPECT_EQ(got[1].UpdatedAt.UnixSeconds, 1714979289);
  EXPECT_EQ(got[1].UpdatedAt.Nanoseconds, 500000000);

  // Only inactive ones left: an empty list again.
  db().Exec("UPDATE modpacks SET is_active = FALSE");
  read();
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->empty());
}

TEST_F(ModpackRepo, StatementsGoOutByteForByte) {
  // As the server received them, written with escapes so that a tab or line break lost from the
  // source shows. The COPY's column types come from a query over the same columns.
  const std::set<std::string> expected = {
      "INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ($1, $2, $3) RETURNING "
      "id",
      "SELECT \"modpack_id\", \"relative_path\", \"file_hash\", \"file_size\", \"download_url\" "
      "FROM \"modpack_files\"",
      "\n\t\tSELECT mf.relative_path, mf.file_hash, mf.file_size\n\t\tFROM modpack_files "
      "mf\n\t\tJOIN modpacks m ON mf.modpack_id = m.id\n\t\tWHERE m.name = $1 AND m.is_active = "
      "TRUE",
      "SELECT EXISTS(SELECT 1 FROM modpacks WHERE name = $1 AND is_active = TRUE)",
      "SELECT DISTINCT file_hash FROM modpack_files",
      "\n\t\tSELECT name, updated_at\n\t\tFROM modpacks\n\t\tWHERE is_active = TRUE",
  };
  std::set<std::string> prepared;
  // pg_prepared_statements lists the statements of the asking session alone, so with a second
  // connection some of them could go unseen.
  const std::string url = testsupport::WithSetting(db().Url(), "pool_max_conns", "1");
  accountstest::WithPool(url, [&](pg::Pool& pool) -> awaitable<void> {
    ModpackRepository repo(pool);
    auto ctx = base::Context::Background();
    const std::vector<ModpackFile> files = {file("mods/a.jar", kHashA, 1)};
    const std::vector<ModpackFile> none;
    const Modpack full = pack("full"), empty = pack("empty");
    CO_REQUIRE_OK(co_await repo.CreateModpackTx(ctx, full, files));
    CO_REQUIRE_OK(co_await repo.CreateModpackTx(ctx, empty, none));
    CO_REQUIRE_OK(co_await repo.GetModpackManifest(ctx, "full"));
    CO_REQUIRE_OK(co_await repo.GetModpackManifest(ctx, "empty"));  // asks whether it exists
    CO_REQUIRE_OK(co_await repo.GetAllFileHashes(ctx));
    CO_REQUIRE_OK(co_await repo.GetModpacksSummary(ctx));
    // Has to come last and while the pool is open, because prepared statements vanish with their
    // connection.
    prepared = co_await accountstest::PreparedStatements(pool);
  });
  // Equality of the sets fails on an additional statement as well as on a missing or altered one.
  EXPECT_EQ(prepared, expected);
}

}  // namespace
