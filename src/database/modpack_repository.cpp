#include "database/modpack_repository.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The statements, byte for byte as the server receives them: the indented ones begin with a line
// break and indent with tabs.
constexpr std::string_view kInsertModpack =
    R"sql(INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ($1, $2, $3) RETURNING id)sql";
constexpr std::string_view kFilesTable = "modpack_files";
constexpr std::array<std::string_view, 5> kFileColumns = {"modpack_id", "relative_path",
                                                          "file_hash", "file_size", "download_url"};
constexpr std::string_view kSelectManifest = R"sql(
		SELECT mf.relative_path, mf.file_hash, mf.file_size
		FROM modpack_files mf
		JOIN modpacks m ON mf.modpack_id = m.id
		WHERE m.name = $1 AND m.is_active = TRUE)sql";
constexpr std::string_view kSelectActiveModpackExists =
    R"sql(SELECT EXISTS(SELECT 1 FROM modpacks WHERE name = $1 AND is_active = TRUE))sql";
constexpr std::string_view kSelectAllFileHashes =
    R"sql(SELECT DISTINCT file_hash FROM modpack_files)sql";
constexpr std::string_view kSelectModpacksSummary = R"sql(
		SELECT name, updated_at
		FROM modpacks
		WHERE is_active = TRUE)sql";

// The steps of CreateModpackTx inside its transaction, up to the commit.
awaitable<base::Result<void>> createModpackSteps(const base::Context& ctx, pg::Tx& tx,
                                                 const models::Modpack& modpack,
                                                 const std::vector<models::ModpackFile>& files) {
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
  auto steps = [&ctx, &modpack, &files](pg::Tx& tx) {
    return createModpackSteps(ctx, tx, modpack, files);
  };
  co_return co_await DB.RunTx(ctx, std::move(steps));
}

awaitable<base::Result<void>> ModpackRepository::CreateModpackTx(
    const base::Context& ctx, StoreLock::Lease& lease, const models::Modpack& modpack,
    const std::vector<models::ModpackFile>& files) const {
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
  if (!existsRow || !existsRow->Scan(exists) || !exists) co_return base::Fail(pg::ErrNoRows);
  co_return entries;
}

awaitable<base::Result<std::unordered_set<std::string>>> ModpackRepository::GetAllFileHashes(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectAllFileHashes);
  if (!rows) co_return base::Fail(rows.error());
  std::unordered_set<std::string> hashes;
  hashes.reserve(static_cast<std::size_t>(rows->Size()));
  while (rows->Next()) {
    std::string hash;
    if (auto r = rows->Scan(hash); !r) co_return base::Fail(r.error());
    hashes.insert(std::move(hash));
  }
  co_return hashes;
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

}  // namespace database
