/*
 * Runs the SQL behind the game server listings, status writes, availability marks and
 * administrative changes, one statement per method. A method awaits the pool, passes a failure up
 * at once, and otherwise reads the returned columns by position into a model. Two of the listings
 * share listServers, which reads its rows with scanServer; CreateServer and UpdateServer use
 * scanServer on the row their RETURNING clause hands back. Polling results take two separate
 * paths: one statement stores the status columns, another moves the online_since and offline_since
 * marks, and neither touches the other's columns. Timestamps come from the database's clock.
 */
#include "database/server_repository.h"

#include <string_view>

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The statements, byte for byte as the server receives them: the indented ones begin with a line
// break and indent with tabs.
constexpr std::string_view kSelectEnabledServers =
    R"sql(SELECT id, name, address FROM game_servers WHERE is_enabled = TRUE)sql";
// The numbering follows the argument order in UpdateServerStatus, with the id last as $7, so both
// must change together. Every match stamps last_polled_at, even when the status values are the
// same as before.
constexpr std::string_view kUpdateServerStatus = R"sql(
		UPDATE game_servers SET
		status_json = $1, last_polled_at = NOW(), motd = $2, player_count = $3,
		max_players = $4, version_name = $5, ping_backend_server = $6
		WHERE id = $7)sql";
// The column order is the one scanServer expects. status_json is left out, so the listing does not
// carry the stored JSON.
constexpr std::string_view kSelectServersWithStatus = R"sql(
		SELECT id, name, address, is_enabled, last_polled_at, motd,
		player_count, max_players, version_name, ping_backend_server
		FROM game_servers WHERE is_enabled = TRUE ORDER BY name)sql";
// COALESCE keeps the start of the current run: answers at 10:00 and 10:01 both leave online_since
// at 10:00. The address test drops a result that belongs to an address the server no longer has.
constexpr std::string_view kMarkServerAnswered = R"sql(
		UPDATE game_servers SET
		online_since = COALESCE(online_since, NOW()), offline_since = NULL
		WHERE id = $1 AND address = $2)sql";
// The mirror image: a first silence at 10:05 sets offline_since to 10:05 and clears online_since,
// and one at 10:06 changes neither. After either statement exactly one of the two marks is set.
constexpr std::string_view kMarkServerSilent = R"sql(
		UPDATE game_servers SET
		offline_since = COALESCE(offline_since, NOW()), online_since = NULL
		WHERE id = $1 AND address = $2)sql";
// The usual ten columns come first and the two marks last, in the order GetAllWithAvailability
// scans them.
constexpr std::string_view kSelectServersWithAvailability = R"sql(
		SELECT id, name, address, is_enabled, last_polled_at, motd,
		player_count, max_players, version_name, ping_backend_server,
		online_since, offline_since
		FROM game_servers WHERE is_enabled = TRUE ORDER BY name)sql";
constexpr std::string_view kSelectAllServers = R"sql(
		SELECT id, name, address, is_enabled, last_polled_at, motd,
		player_count, max_players, version_name, ping_backend_server
		FROM game_servers ORDER BY id)sql";
// Columns not named here take their defaults. RETURNING brings back the new id and those defaults
// without a second query.
constexpr std::string_view kInsertServer = R"sql(
		INSERT INTO game_servers (name, address, is_enabled) VALUES ($1, $2, $3)
		RETURNING id, name, address, is_enabled, last_polled_at, motd,
		player_count, max_players, version_name, ping_backend_server)sql";
// The right-hand sides read the row as it was before the change.
constexpr std::string_view kUpdateServer = R"sql(
		UPDATE game_servers SET
		name = COALESCE($2::text, name), address = COALESCE($3::text, address),
		is_enabled = COALESCE($4::boolean, is_enabled),
		online_since = CASE WHEN $3::text <> address OR ($4::boolean AND NOT is_enabled)
			THEN NULL ELSE online_since END,
		offline_since = CASE WHEN $3::text <> address OR ($4::boolean AND NOT is_enabled)
			THEN NULL ELSE offline_since END
		WHERE id = $1
		RETURNING id, name, address, is_enabled, last_polled_at, motd,
		player_count, max_players, version_name, ping_backend_server)sql";
constexpr std::string_view kDeleteServer = R"sql(DELETE FROM game_servers WHERE id = $1)sql";

// The ten columns every listing reads, in their order.
template <class Source>
base::Result<void> scanServer(const Source& row, models::GameServer& s) {
  // Matching is by position, not by name: a column added or moved here must be added or moved in
  // both listings and in the RETURNING lists of the insert and the update. The template lets the
  // same reader serve a whole result set and the single row of QueryRow.
  return row.Scan(s.ID, s.Name, s.Address, s.IsEnabled, s.LastPolledAt, s.Motd, s.PlayerCount,
                  s.MaxPlayers, s.VersionName, s.PingBackendServer);
}

// Every server `statement` lists, read by scanServer.
awaitable<base::Result<std::vector<models::GameServer>>> listServers(pg::Pool& db,
                                                                     const base::Context& ctx,
                                                                     std::string_view statement) {
  auto rows = co_await db.Query(ctx, statement);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::GameServer> servers;
  // The check comes before the cast, so only a positive size reaches reserve and an empty result
  // allocates nothing.
  if (rows->Size() > 0) servers.reserve(static_cast<std::size_t>(rows->Size()));
  while (rows->Next()) {
    models::GameServer s;
    // One unreadable row fails the whole call; the servers read so far are dropped rather than
    // returned as a partial list.
    if (auto r = scanServer(*rows, s); !r) co_return base::Fail(r.error());
    servers.push_back(std::move(s));
  }
  co_return servers;
}

}  // namespace

awaitable<base::Result<std::vector<models::GameServer>>> ServerRepository::GetAllEnabledServers(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectEnabledServers);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::GameServer> servers;
  while (rows->Next()) {
    models::GameServer s;
    // Only these three members are filled. The others, IsEnabled included, keep their initial
    // values even though the query selects enabled servers only.
    if (auto r = rows->Scan(s.ID, s.Name, s.Address); !r) co_return base::Fail(r.error());
    servers.push_back(std::move(s));
  }
  co_return servers;
}

awaitable<base::Result<void>> ServerRepository::UpdateServerStatus(
    const base::Context& ctx, std::int64_t id, const models::ServerStatus& status) const {
  // The affected row count in the tag is not looked at, which is why an id without a row still
  // counts as success.
  auto tag =
      co_await DB.Exec(ctx, kUpdateServerStatus, status.StatusJSON, status.Motd, status.PlayerCount,
                       status.MaxPlayers, status.VersionName, status.Ping, id);
  if (!tag) co_return base::Fail(tag.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<std::vector<models::GameServer>>> ServerRepository::GetAllWithStatus(
    const base::Context& ctx) const {
  co_return co_await listServers(DB, ctx, kSelectServersWithStatus);
}

awaitable<base::Result<void>> ServerRepository::RecordAvailability(const base::Context& ctx,
                                                                   std::int64_t id,
                                                                   std::string_view address,
                                                                   bool answered) const {
  // Both statements take the same two parameters, so only the text differs. The caller must pass
  // the address it actually polled; one read again afterwards would defeat the comparison in the
  // WHERE clause.
  const std::string_view statement = answered ? kMarkServerAnswered : kMarkServerSilent;
  auto tag = co_await DB.Exec(ctx, statement, id, address);
  if (!tag) co_return base::Fail(tag.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<std::vector<models::GameServerAvailability>>>
ServerRepository::GetAllWithAvailability(const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectServersWithAvailability);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::GameServerAvailability> servers;
  if (rows->Size() > 0) servers.reserve(static_cast<std::size_t>(rows->Size()));
  while (rows->Next()) {
    models::GameServerAvailability s;
    if (auto r = rows->Scan(s.ID, s.Name, s.Address, s.IsEnabled, s.LastPolledAt, s.Motd,
                            s.PlayerCount, s.MaxPlayers, s.VersionName, s.PingBackendServer,
                            s.OnlineSince, s.OfflineSince);
        !r)
      co_return base::Fail(r.error());
    // Online is derived from the marks, not stored. When both are NULL, as for a server whose
    // marks UpdateServer has just reset, neither branch runs and Online keeps its initial value.
    if (s.OnlineSince)
      s.Online = true;
    else if (s.OfflineSince)
      s.Online = false;
    servers.push_back(std::move(s));
  }
  co_return servers;
}

awaitable<base::Result<std::vector<models::GameServer>>> ServerRepository::ListServers(
    const base::Context& ctx) const {
  co_return co_await listServers(DB, ctx, kSelectAllServers);
}

awaitable<base::Result<models::GameServer>> ServerRepository::CreateServer(
    const base::Context& ctx, const models::GameServer& server) const {
  // Only these three members of `server` are used; an ID or status set by the caller has no
  // effect. The result is built from the stored row instead.
  auto row =
      co_await DB.QueryRow(ctx, kInsertServer, server.Name, server.Address, server.IsEnabled);
  if (!row) co_return base::Fail(row.error());
  models::GameServer s;
  if (auto r = scanServer(*row, s); !r) co_return base::Fail(r.error());
  co_return s;
}

awaitable<base::Result<models::GameServer>> ServerRepository::UpdateServer(
    const base::Context& ctx, std::int64_t id, const models::GameServerChange& change) const {
  // A value missing from `change` arrives as NULL, and COALESCE then keeps the stored one. With
  // only Name set, the CASE conditions are not true either, so the marks stay. Sending the same
  // address again, or enabling a server that is already enabled, also leaves them alone.
  auto row =
      co_await DB.QueryRow(ctx, kUpdateServer, id, change.Name, change.Address, change.IsEnabled);
  if (!row) {
    // The update returns a row exactly when the id matched, so no row means an unknown server.
    // Other errors go up as they are.
    if (base::Is(row.error(), pg::ErrNoRows)) co_return base::Fail(ErrServerNotFound);
    co_return base::Fail(row.error());
  }
  models::GameServer s;
  if (auto r = scanServer(*row, s); !r) co_return base::Fail(r.error());
  co_return s;
}

awaitable<base::Result<void>> ServerRepository::DeleteServer(const base::Context& ctx,
                                                             std::int64_t id) const {
  auto tag = co_await DB.Exec(ctx, kDeleteServer, id);
  if (!tag) co_return base::Fail(tag.error());
  // Deleting an id that does not exist is no error to the database; the row count is the only sign
  // of it. A second delete of the same server therefore ends here.
  if (tag->RowsAffected() == 0) co_return base::Fail(ErrServerNotFound);
  co_return base::Result<void>{};
}

}  // namespace database
