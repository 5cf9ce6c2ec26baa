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
constexpr std::string_view kUpdateServerStatus = R"sql(
		UPDATE game_servers SET
		status_json = $1, last_polled_at = NOW(), motd = $2, player_count = $3,
		max_players = $4, version_name = $5, ping_backend_server = $6
		WHERE id = $7)sql";
constexpr std::string_view kSelectServersWithStatus = R"sql(
		SELECT id, name, address, is_enabled, last_polled_at, motd,
		player_count, max_players, version_name, ping_backend_server
		FROM game_servers WHERE is_enabled = TRUE ORDER BY name)sql";

}  // namespace

awaitable<base::Result<std::vector<models::GameServer>>> ServerRepository::GetAllEnabledServers(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectEnabledServers);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::GameServer> servers;
  while (rows->Next()) {
    models::GameServer s;
    if (auto r = rows->Scan(s.ID, s.Name, s.Address); !r) co_return base::Fail(r.error());
    servers.push_back(std::move(s));
  }
  co_return servers;
}

awaitable<base::Result<void>> ServerRepository::UpdateServerStatus(
    const base::Context& ctx, std::int64_t id, const models::ServerStatus& status) const {
  auto tag =
      co_await DB.Exec(ctx, kUpdateServerStatus, status.StatusJSON, status.Motd, status.PlayerCount,
                       status.MaxPlayers, status.VersionName, status.Ping, id);
  if (!tag) co_return base::Fail(tag.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<std::vector<models::GameServer>>> ServerRepository::GetAllWithStatus(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx, kSelectServersWithStatus);
  if (!rows) co_return base::Fail(rows.error());
  std::vector<models::GameServer> servers;
  if (rows->Size() > 0) servers.reserve(static_cast<std::size_t>(rows->Size()));
  while (rows->Next()) {
    models::GameServer s;
    if (auto r = rows->Scan(s.ID, s.Name, s.Address, s.IsEnabled, s.LastPolledAt, s.Motd,
                            s.PlayerCount, s.MaxPlayers, s.VersionName, s.PingBackendServer);
        !r)
      co_return base::Fail(r.error());
    servers.push_back(std::move(s));
  }
  co_return servers;
}

}  // namespace database
