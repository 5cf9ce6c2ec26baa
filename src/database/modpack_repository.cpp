#include "database/modpack_repository.h"

#include <cstdint>

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The steps of CreateModpackTx inside the transaction; the caller rolls back whatever happens.
awaitable<base::Result<void>> createModpackSteps(const base::Context& ctx, pg::Tx& tx,
                                                 const models::Modpack& modpack,
                                                 const std::vector<models::ModpackFile>& files) {
  auto idRow = co_await tx.QueryRow(
      ctx,
      "INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ($1, $2, $3) "
      "RETURNING id",
      modpack.Name, modpack.DisplayName, modpack.MinecraftVersion);
  if (!idRow) co_return base::Fail(idRow.error());
  std::int64_t id = 0;
  if (auto r = idRow->Scan(id); !r) co_return base::Fail(r.error());

  pg::CopyRows rows({"modpack_id", "relative_path", "file_hash", "file_size", "download_url"});
  rows.Reserve(files.size());
  for (const auto& f : files) rows.Add(id, f.RelativePath, f.FileHash, f.FileSize, f.DownloadURL);
  if (auto r = co_await tx.CopyFrom(ctx, "modpack_files", rows); !r)
    co_return base::Fail(r.error());

  co_return co_await tx.Commit(ctx);
}

}  // namespace

awaitable<base::Result<void>> ModpackRepository::CreateModpackTx(
    const base::Context& ctx, const models::Modpack& modpack,
    const std::vector<models::ModpackFile>& files) const {
  auto tx = co_await DB.Begin(ctx);
  if (!tx) co_return base::Fail(tx.error());
  auto result = co_await createModpackSteps(ctx, *tx, modpack, files);
  // No effect after a successful commit; its own outcome does not matter.
  (void)co_await tx->Rollback(ctx);
  co_return result;
}

awaitable<base::Result<std::vector<models::ManifestEntry>>> ModpackRepository::GetModpackManifest(
    const base::Context& ctx, std::string_view name) const {
  auto rows = co_await DB.Query(ctx,
                                "\n\t\tSELECT mf.relative_path, mf.file_hash, mf.file_size"
                                "\n\t\tFROM modpack_files mf"
                                "\n\t\tJOIN modpacks m ON mf.modpack_id = m.id"
                                "\n\t\tWHERE m.name = $1 AND m.is_active = TRUE",
                                name);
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
  auto existsRow = co_await DB.QueryRow(
      ctx, "SELECT EXISTS(SELECT 1 FROM modpacks WHERE name = $1 AND is_active = TRUE)", name);
  bool exists = false;
  if (!existsRow || !existsRow->Scan(exists) || !exists) co_return base::Fail(pg::ErrNoRows);
  co_return entries;
}

awaitable<base::Result<std::unordered_set<std::string>>> ModpackRepository::GetAllFileHashes(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, "SELECT DISTINCT file_hash FROM modpack_files");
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
  auto rows = co_await DB.Query(ctx,
                                "\n\t\tSELECT name, updated_at"
                                "\n\t\tFROM modpacks"
                                "\n\t\tWHERE is_active = TRUE");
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
