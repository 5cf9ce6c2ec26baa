#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/time.h"
#include "lib/json/record.h"

namespace models {

// A game server whose status the poller tracks. The optional fields hold the last stored poll
// result and are absent (null in JSON) until the first one.
struct GameServer {
  std::int64_t ID = 0;
  std::string Name;
  std::string Address;  // what the poller pings
  bool IsEnabled = false;
  std::optional<std::string> StatusJSON;  // raw status document; never sent
  std::optional<base::Timestamp> LastPolledAt;
  std::optional<std::string> Motd;
  std::optional<std::int64_t> PlayerCount;
  std::optional<std::int64_t> MaxPlayers;
  std::optional<std::string> VersionName;
  std::optional<std::int64_t> PingBackendServer;  // milliseconds of the last ping exchange

  bool operator==(const GameServer&) const = default;
};

}  // namespace models

// Clients read the ping time under "ping_proxy_server", although field and column say backend.
// clang-format off
template <>
inline constexpr auto json::FieldsOf<models::GameServer> =
    json::Fields(json::Field("id", &models::GameServer::ID),
                 json::Field("name", &models::GameServer::Name),
                 json::Field("address", &models::GameServer::Address),
                 json::Field("is_enabled", &models::GameServer::IsEnabled),
                 json::Field("last_polled_at", &models::GameServer::LastPolledAt),
                 json::Field("motd", &models::GameServer::Motd),
                 json::Field("player_count", &models::GameServer::PlayerCount),
                 json::Field("max_players", &models::GameServer::MaxPlayers),
                 json::Field("version_name", &models::GameServer::VersionName),
                 json::Field("ping_proxy_server", &models::GameServer::PingBackendServer));
// clang-format on
