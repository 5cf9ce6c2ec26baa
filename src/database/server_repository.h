#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/pool.h"
#include "models/game_server.h"
#include "models/server_status.h"

namespace database {

// The only component that touches the game_servers table. Rows are maintained directly in the
// database; this component only lists them and overwrites their status columns. Stateless apart
// from the pool; failures are passed up unchanged, nothing is logged.
class ServerRepository {
 public:
  explicit ServerRepository(pg::Pool& db) : DB(db) {}

  // The enabled servers' ID, Name and Address, in the database's order; empty (absent) when
  // there are none.
  boost::asio::awaitable<base::Result<std::vector<models::GameServer>>> GetAllEnabledServers(
      const base::Context& ctx) const;

  // Writes all six status columns and last_polled_at (the database's clock) in one statement.
  // An id that matches no row is a success that changes nothing.
  boost::asio::awaitable<base::Result<void>> UpdateServerStatus(
      const base::Context& ctx, std::int64_t id, const models::ServerStatus& status) const;

  // The enabled servers with their last stored status (StatusJSON stays absent), ordered by
  // name; empty (absent) when there are none.
  boost::asio::awaitable<base::Result<std::vector<models::GameServer>>> GetAllWithStatus(
      const base::Context& ctx) const;

  pg::Pool& DB;
};

}  // namespace database
