/*
 * Stores modpacks with their file lists and reads them back as manifests, summaries and overviews.
 * Creation inserts the pack, takes its new id and bulk-copies the file rows under it, all in one
 * transaction that comes either from the pool or from a store lease. The list reads turn each row
 * into a model and give up the whole result at the first row that fails to scan, so a caller never
 * gets a partial list. Scans go by position, so a select list and its Scan call must change
 * together.
 */
#include "database/modpack_repository.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "database/scan.h"

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The statements, byte for byte as the server receives them: the indented ones begin with a line
// break and indent with tabs.
constexpr std::string_view kInsertModpack =
    R"sql(INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ($1, $2, $3) RETURNING id)sql";
constexpr std::string_view kFilesTable = "modpack_files";
// The order of the values in each copied row; rows.Add in createModpackSteps must pass them in
// this same order.
constexpr std::array<std::string_view, 5> kFileColumns = {"modpack_id", "relative_path",
                                                          "file_hash", "file_size", "download_url"};
// The inner join gives zero rows for an unknown name, an inactive pack and an active pack without
// files alike. GetModpackManifest tells the last case apart with the statement below.
constexpr std::string_view kSelectManifest = R"sql(
		SELECT mf.relative_path, mf.file_hash, mf.file_size
		FROM modpack_files mf
		JOIN modpacks m ON mf.modpack_id = m.id
		WHERE m.name = $1 AND m.is_active = TRUE)sql";
constexpr std::string_view kSelectActiveModpackExists =
    R"sql(SELECT EXISTS(SELECT 1 FROM modpacks WHERE name = $1 AND is_active = TRUE))sql";
// Not limited to active packs: hashes that only an inactive pack refers to are included, each
// once.
constexpr std::string_view kSelectAllFileHashes =
    R"sql(SELECT DISTINCT file_hash FROM modpack_files)sql";
constexpr std::string_view kSelectModpacksSummary = R"sql(
		SELECT name, updated_at
		FROM modpacks
		WHERE is_active = TRUE)sql";
constexpr std::string_view kSelectModpacksSummaryDetails = R"sql(
		SELECT name, updated_at, display_name, minecraft_version
		FROM modpacks
		WHERE is_active = TRUE)sql";
// The LEFT JOIN keeps packs without files. For those, count(f.id) skips the joined NULL and gives
// 0 where count(*) would give 1, and coalesce turns the NULL sum into 0. Files of 100 and 250
// bytes give 2 and 350. The cast brings the sum back to bigint, as PostgreSQL widens the type when
// it sums. The id settles the order of packs created at the same moment.
constexpr std::string_view kSelectAllModpacks = R"sql(
		SELECT m.id, m.name, m.display_name, m.minecraft_version, m.is_active,
		m.created_at, m.updated_at, count(f.id), coalesce(sum(f.file_size), 0)::bigint
		FROM modpacks m LEFT JOIN modpack_files f ON f.modpack_id = m.id
		GROUP BY m.id
		ORDER BY m.created_at DESC, m.id DESC)sql";
// Inside the CASE, is_active is still the value before the update, so setting the state a pack
// already has leaves updated_at alone. The CTE hands on the changed row, which the outer query
// could not see by reading modpacks again, since both parts share one snapshot. An unknown id
// leaves `changed` empty and thus yields no row. The GROUP BY names each column because a CTE has
// no primary key to stand for them.
constexpr std::string_view kSetModpackActive = R"sql(
		WITH changed AS (
			UPDATE modpacks SET is_active = $2,
			updated_at = CASE WHEN is_active = $2 THEN updated_at ELSE now() END
			WHERE id = $1
			RETURNING id, name, display_name, minecraft_version, is_active, created_at, updated_at)
		SELECT c.id, c.name, c.display_name, c.minecraft_version, c.is_active,
		c.created_at, c.updated_at, count(f.id), coalesce(sum(f.file_size), 0)::bigint
		FROM changed c LEFT JOIN modpack_files f ON f.modpack_id = c.id
		GROUP BY c.id, c.name, c.display_name, c.minecraft_version, c.is_active,
		c.created_at, c.updated_at)sql";
// Must equal the constraint's name in the database; otherwise SetModpackActive passes the
// violation on as a plain error.
constexpr std::string_view kActiveNameKey = "modpacks_active_name_key";

// A template so that a single row and a result set being stepped through can share it. It serves
// kSelectAllModpacks and kSetModpackActive, whose nine columns must keep the same order.
template <class Source>
base::Result<void> scanOverview(const Source& row, models::ModpackOverview& m) {
  return row.Scan(m.ID, m.Name, m.DisplayName, m.MinecraftVersion, m.IsActive, m.CreatedAt,
                  m.UpdatedAt, m.FileCount, m.TotalSize);
}

// The steps of CreateModpackTx inside its transaction, up to the commit.
awaitable<base::Result<void>> createModpackSteps(const base::Context& ctx, pg::Tx& tx,
                                                 const models::Modpack& modpack,
                                                 const std::vector<models::ModpackFile>& files) {
  // The file rows need the generated id, so the pack has to be inserted before they can be built.
  auto idRow = co_await tx.QueryRow(ctx, kInsertModpack, modpack.Name, modpack.DisplayName,
                                    modpack.MinecraftVersion);
  if (!idRow) co_return base::Fail(idRow.error());
  std::int64_t id = 0;
  if (auto r = idRow->Scan(id); !r) co_return base::Fail(r.error());

  pg::CopyRows rows(kFileColumns);
  rows.Reserve(files.size());
  for (const auto& f : files) rows.Add(id, f.RelativePath, f.FileHash, f.FileSize, f.DownloadURL);
  if (auto r = co_await tx.CopyFrom(ctx, kFilesTable, rows); !r) co_return base::Fail(r.error());
  co_return base::Result<void>{};
}

}  // namespace

awaitable<base::Result<void>> ModpackRepository::CreateModpackTx(
    const base::Context& ctx, const models::Modpack& modpack,
    const std::vector<models::ModpackFile>& files) const {
  // The lambda is no coroutine itself: it only passes references on to createModpackSteps. They
  // stay valid because the transaction is awaited below, while the caller's arguments are still
  // alive.
  auto steps = [&ctx, &modpack, &files](pg::Tx& tx) {
    return createModpackSteps(ctx, tx, modpack, files);
  };
  co_return co_await DB.RunTx(ctx, std::move(steps));
}

awaitable<base::Result<void>> ModpackRepository::CreateModpackTx(
    const base::Context& ctx, StoreLock::Lease& lease, const models::Modpack& modpack,
    const std::vector<models::ModpackFile>& files) const {
  // The same steps as in the overload above, but run through the lease instead of the pool.
  auto steps = [&ctx, &modpack, &files](pg::Tx& tx) {
    return createModpackSteps(ctx, tx, modpack, files);
  };
  co_return co_await lease.CommitWith(ctx, std::move(steps));
}

awaitable<base::Result<std::vector<models::ManifestEntry>>> ModpackRepository::GetModpackManifest(
    const base::Context& ctx, std::string_view name) const {
  auto rows = co_await DB.Query(ctx, kSelectManifest, name);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::ManifestEntry> entries;
  if (rows->Size() > 0) {
    entries.reserve(static_cast<std::size_t>(rows->Size()));
    while (rows->Next()) {
      models::ManifestEntry e;
      if (auto r = rows->Scan(e.Path, e.Hash, e.Size); !r) co_return base::Fail(r.error());
      entries.push_back(std::move(e));
    }
    co_return entries;
  }

  // No file rows: an active modpack without files, or no active modpack at all. A failed check
  // counts as the latter.
  auto existsRow = co_await DB.QueryRow(ctx, kSelectActiveModpackExists, name);
  bool exists = false;
  // The order of the tests matters: the row is touched only if the query succeeded, and `exists`
  // counts only once Scan has filled it.
  if (!existsRow || !existsRow->Scan(exists) || !exists) co_return base::Fail(pg::ErrNoRows);
  co_return entries;
}

awaitable<base::Result<std::unordered_set<std::string>>> ModpackRepository::GetAllFileHashes(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectAllFileHashes);
  if (!rows) co_return base::Fail(rows.error());
  co_return detail::scanTextSet(*rows);
}

awaitable<base::Result<std::vector<models::ModpackSummary>>> ModpackRepository::GetModpacksSummary(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectModpacksSummary);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::ModpackSummary> summaries;
  if (rows->Size() > 0) summaries.reserve(static_cast<std::size_t>(rows->Size()));
  while (rows->Next()) {
    models::ModpackSummary s;
    if (auto r = rows->Scan(s.Name, s.UpdatedAt); !r) co_return base::Fail(r.error());
    summaries.push_back(std::move(s));
  }
  co_return summaries;
}

awaitable<base::Result<std::vector<models::ModpackSummaryDetails>>>
ModpackRepository::GetModpacksSummaryDetails(const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectModpacksSummaryDetails);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::ModpackSummaryDetails> summaries;
  if (rows->Size() > 0) summaries.reserve(static_cast<std::size_t>(rows->Size()));
  while (rows->Next()) {
    models::ModpackSummaryDetails s;
    // The two extra columns come after updated_at in the statement, hence this order.
    if (auto r = rows->Scan(s.Name, s.UpdatedAt, s.DisplayName, s.MinecraftVersion); !r)
      co_return base::Fail(r.error());
    summaries.push_back(std::move(s));
  }
  co_return summaries;
}

awaitable<base::Result<std::vector<models::ModpackOverview>>> ModpackRepository::ListModpacks(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectAllModpacks);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::ModpackOverview> packs;
  if (rows->Size() > 0) packs.reserve(static_cast<std::size_t>(rows->Size()));
  while (rows->Next()) {
    models::ModpackOverview m;
    if (auto r = scanOverview(*rows, m); !r) co_return base::Fail(r.error());
    packs.push_back(std::move(m));
  }
  co_return packs;
}

awaitable<base::Result<models::ModpackOverview>> ModpackRepository::SetModpackActive(
    const base::Context& ctx, std::int64_t id, bool active) const {
  auto row = co_await DB.QueryRow(ctx, kSetModpackActive, id, active);
  if (!row) {
    // No row means that the UPDATE found no pack with this id.
    if (base::Is(row.error(), pg::ErrNoRows)) co_return base::Fail(ErrModpackNotFound);
    // The constraint name is checked as well as the state, so a violation of another unique
    // constraint is not reported as a name clash. The new error keeps the database's text and
    // carries ErrModpackNameActive as its cause.
    if (pg::SqlState(row.error()) == pg::UniqueViolation &&
        pg::ConstraintName(row.error()) == kActiveNameKey)
      co_return base::Fail(base::Error::WithCause(row.error().Text(), ErrModpackNameActive));
    co_return base::Fail(row.error());
  }
  models::ModpackOverview m;
  if (auto r = scanOverview(*row, m); !r) co_return base::Fail(r.error());
  co_return m;
}

}  // namespace database
