#include "database/server_repository.h"

namespace database {

namespace asio = boost::asio;
using asio::awaitable;

awaitable<base::Result<std::vector<models::GameServer>>> ServerRepository::GetAllEnabledServers(
    const base::Context& ctx) const {
  auto rows =
      co_await DB.Query(ctx, "SELECT id, name, address FROM game_servers WHERE is_enabled = TRUE");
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
  auto tag = co_await DB.Exec(
      ctx,
      "\n\t\tUPDATE game_servers SET"
      "\n\t\tstatus_json = $1, last_polled_at = NOW(), motd = $2, player_count = $3,"
      "\n\t\tmax_players = $4, version_name = $5, ping_backend_server = $6"
      "\n\t\tWHERE id = $7",
      status.StatusJSON, status.Motd, status.PlayerCount, status.MaxPlayers, status.VersionName,
      status.Ping, id);
  if (!tag) co_return base::Fail(tag.error());
  co_return base::Result<void>{};
}

awaitable<base::Result<std::vector<models::GameServer>>> ServerRepository::GetAllWithStatus(
    const base::Context& ctx) const {
  auto rows = co_await DB.Query(ctx,
                                "\n\t\tSELECT id, name, address, is_enabled, last_polled_at, motd,"
                                "\n\t\tplayer_count, max_players, version_name, ping_backend_server"
                                "\n\t\tFROM game_servers WHERE is_enabled = TRUE ORDER BY name");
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
