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

// A listed server with since when it has answered its polls or stayed silent, as the poller
// records at each poll. Both times absent (and Online with them): not polled since the server
// was added, moved to another address or enabled again.
struct GameServerAvailability : GameServer {
  std::optional<bool> Online;
  std::optional<base::Timestamp> OnlineSince;   // the first answer after a silence
  std::optional<base::Timestamp> OfflineSince;  // the first failed poll after an answer

  bool operator==(const GameServerAvailability&) const = default;
};

// An administrator's change of a server: each value that is present replaces the stored one.
struct GameServerChange {
  std::optional<std::string> Name;
  std::optional<std::string> Address;
  std::optional<bool> IsEnabled;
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

// The public list's form with ?include=status: every member of a GameServer, then these.
template <>
inline constexpr auto json::FieldsOf<models::GameServerAvailability> = json::Concat(
    json::FieldsOf<models::GameServer>,
    json::Fields(json::Field("online", &models::GameServerAvailability::Online),
                 json::Field("online_since", &models::GameServerAvailability::OnlineSince),
                 json::Field("offline_since", &models::GameServerAvailability::OfflineSince)));

// The body of POST /api/admin/servers and PATCH /api/admin/servers/{id}.
template <>
inline constexpr auto json::FieldsOf<models::GameServerChange> =
    json::Fields(json::Field("name", &models::GameServerChange::Name),
                 json::Field("address", &models::GameServerChange::Address),
                 json::Field("is_enabled", &models::GameServerChange::IsEnabled));
