/*
 * Keeps one progress row per import id and lets the SQL itself decide which write wins, so no read
 * is needed before a write. Starting an import takes the row over unconditionally, and later saves
 * get through only for the same run with a higher number. A run should therefore start before it
 * saves and number its saves from 1. Age is measured with the database's clock, for reads and for
 * cleanup alike.
 */
#include "database/import_progress_repository.h"

#include <string_view>

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kStartImportProgress = R"sql(
		INSERT INTO import_progress AS p
		(import_id, run, seq, state, files_stored, files_total, bytes_downloaded, message, updated_at)
		VALUES ($1, $2, 0, $3, $4, $5, $6, $7, now())
		ON CONFLICT (import_id) DO UPDATE SET
		run = EXCLUDED.run, seq = EXCLUDED.seq, state = EXCLUDED.state,
		files_stored = EXCLUDED.files_stored, files_total = EXCLUDED.files_total,
		bytes_downloaded = EXCLUDED.bytes_downloaded, message = EXCLUDED.message,
		updated_at = EXCLUDED.updated_at)sql";
// The WHERE applies only when the row exists. If it holds run 7 with seq 3, a save (7, 5) is
// written, a late (7, 4) then changes nothing, and neither does (6, 9). `run` is missing from the
// SET list because the condition already makes it equal.
constexpr std::string_view kSaveImportProgress = R"sql(
		INSERT INTO import_progress AS p
		(import_id, run, seq, state, files_stored, files_total, bytes_downloaded, message, updated_at)
		VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now())
		ON CONFLICT (import_id) DO UPDATE SET
		seq = EXCLUDED.seq, state = EXCLUDED.state,
		files_stored = EXCLUDED.files_stored, files_total = EXCLUDED.files_total,
		bytes_downloaded = EXCLUDED.bytes_downloaded, message = EXCLUDED.message,
		updated_at = EXCLUDED.updated_at
		WHERE p.run = EXCLUDED.run AND p.seq < EXCLUDED.seq)sql";
// The parameter is a whole number of seconds, so 90 gives an interval of a minute and a half. A
// row exactly that old is still returned.
constexpr std::string_view kSelectImportProgress = R"sql(
		SELECT import_id, state, files_stored, files_total, bytes_downloaded, message
		FROM import_progress
		WHERE import_id = $1 AND updated_at >= now() - $2::bigint * interval '1 second')sql";
// The strict comparison is the exact opposite of the one in the select: for the same age, a row is
// either readable or removable.
constexpr std::string_view kDeleteStaleImportProgress = R"sql(
		DELETE FROM import_progress
		WHERE updated_at < now() - $1::bigint * interval '1 second')sql";

}  // namespace

awaitable<base::Result<void>> ImportProgressRepository::StartImportProgress(
    const base::Context& ctx, std::int64_t run, const models::ImportProgress& progress) const {
  const auto& p = progress;
  auto tag = co_await DB.Exec(ctx, kStartImportProgress, p.ImportID, run, p.State, p.FilesStored,
                              p.FilesTotal, p.BytesDownloaded, p.Message);
  if (!tag) co_return base::Fail(tag.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<void>> ImportProgressRepository::SaveImportProgress(
    const base::Context& ctx, std::int64_t run, std::int64_t seq,
    const models::ImportProgress& progress) const {
  const auto& p = progress;
  // A write that the condition holds back is no error in SQL: it affects zero rows and counts as
  // success here, so the caller is not told.
  auto tag = co_await DB.Exec(ctx, kSaveImportProgress, p.ImportID, run, seq, p.State,
                              p.FilesStored, p.FilesTotal, p.BytesDownloaded, p.Message);
  if (!tag) co_return base::Fail(tag.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<models::ImportProgress>> ImportProgressRepository::GetImportProgress(
    const base::Context& ctx, std::string_view importID, std::chrono::seconds maxAge) const {
  const std::int64_t seconds = maxAge.count();
  auto row = co_await DB.QueryRow(ctx, kSelectImportProgress, importID, seconds);
  if (!row) {
    // A row that is too old gives no row either, so it looks the same as an unknown import.
    if (base::Is(row.error(), pg::ErrNoRows)) co_return base::Fail(ErrImportNotFound);
    co_return base::Fail(row.error());
  }
  models::ImportProgress p;
  // Scan fills by position, so this order must follow the select list.
  if (auto r =
          row->Scan(p.ImportID, p.State, p.FilesStored, p.FilesTotal, p.BytesDownloaded, p.Message);
      !r)
    co_return base::Fail(r.error());
  co_return p;
}

awaitable<base::Result<std::int64_t>> ImportProgressRepository::DeleteStaleImportProgress(
    const base::Context& ctx, std::chrono::seconds maxAge) const {
  const std::int64_t seconds = maxAge.count();
  auto tag = co_await DB.Exec(ctx, kDeleteStaleImportProgress, seconds);
  if (!tag) co_return base::Fail(tag.error());
  co_return tag->RowsAffected();
}

}  // namespace database
