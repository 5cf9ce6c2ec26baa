#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "database/server_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "models/game_server.h"

namespace core {

// Refusals of a server's values; each failure's own text says what is wrong, in words for the
// administrator, and names the field ("name" or "address").
inline const base::Error ErrInvalidServerName{"invalid server name"};
inline const base::Error ErrInvalidServerAddress{"invalid server address"};

inline constexpr std::size_t MaxServerNameLength = 100;     // characters
inline constexpr std::size_t MaxServerAddressLength = 255;  // bytes, as DNS names are bounded

// A name is not blank, holds no control characters, and has at most MaxServerNameLength
// characters (valid UTF-8 is counted by characters, anything else by bytes).
base::Result<void> CheckServerName(std::string_view name);

// An address the poller can ping: "host", "host:port", "[v6]" or "[v6]:port" as it splits them,
// with a host of no blanks or control characters and, when written, a port number from 1 to
// 65535 as the handshake reads it (decimal, 0x, 0o, 0b, leading-0 octal).
base::Result<void> CheckServerAddress(std::string_view address);

// The administrators' game servers: the poller picks each change up at its next cycle.
class GameServerService {
 public:
  explicit GameServerService(const database::ServerRepository& repo) : Repo(repo) {}

  // Every server, enabled or not, with its last stored status, in ascending id order.
  boost::asio::awaitable<base::Result<std::vector<models::GameServer>>> ListServers(
      const base::Context& ctx) const {
    return Repo.ListServers(ctx);
  }

  // A new server of `server`'s name and address (both required and checked, the name first),
  // enabled unless IsEnabled says false. `server` is referenced until the operation completes.
  boost::asio::awaitable<base::Result<models::GameServer>> AddServer(
      const base::Context& ctx, const models::GameServerChange& server) const;

  // Replaces the values `change` holds, each checked as for AddServer; database::
  // ErrServerNotFound for an unknown id. `change` is referenced until the operation completes.
  boost::asio::awaitable<base::Result<models::GameServer>> ChangeServer(
      const base::Context& ctx, std::int64_t id, const models::GameServerChange& change) const;

  // database::ErrServerNotFound for an unknown id.
  boost::asio::awaitable<base::Result<void>> RemoveServer(const base::Context& ctx,
                                                          std::int64_t id) const {
    return Repo.DeleteServer(ctx, id);
  }

  const database::ServerRepository& Repo;
};

}  // namespace core
