#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/pool.h"
#include "models/game_server.h"
#include "models/server_status.h"

namespace database {

inline const base::Error ErrServerNotFound{"server not found"};

// The only component that touches the game_servers table: the poller's listing and status
// writes, the public list, and the administrators' list, additions, changes and removals.
// Stateless apart from the pool; failures are passed up unchanged (an unknown id as
// ErrServerNotFound), nothing is logged. Text arguments are referenced until the operation
// completes.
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

  // Whether the poll of the server `id` at `address` got its status: the first answer after a
  // silence (or the first poll) sets OnlineSince and clears OfflineSince, the first failure after
  // an answer the other way round; later polls of the same outcome change nothing. A server that
  // was moved to another address meanwhile is left alone, as is an id that matches no row.
  boost::asio::awaitable<base::Result<void>> RecordAvailability(const base::Context& ctx,
                                                                std::int64_t id,
                                                                std::string_view address,
                                                                bool answered) const;

  // GetAllWithStatus with each server's availability.
  boost::asio::awaitable<base::Result<std::vector<models::GameServerAvailability>>>
  GetAllWithAvailability(const base::Context& ctx) const;

  // Every server, enabled or not, with its last stored status, in ascending id order.
  boost::asio::awaitable<base::Result<std::vector<models::GameServer>>> ListServers(
      const base::Context& ctx) const;

  // A new row of Name, Address and IsEnabled, never polled; the stored server.
  boost::asio::awaitable<base::Result<models::GameServer>> CreateServer(
      const base::Context& ctx, const models::GameServer& server) const;

  // Replaces the values `change` holds; a new address or enabling a disabled server forgets its
  // availability, which belonged to the old address or the time before. The stored server, or
  // ErrServerNotFound.
  boost::asio::awaitable<base::Result<models::GameServer>> UpdateServer(
      const base::Context& ctx, std::int64_t id, const models::GameServerChange& change) const;

  // ErrServerNotFound when no row had the id.
  boost::asio::awaitable<base::Result<void>> DeleteServer(const base::Context& ctx,
                                                          std::int64_t id) const;

  pg::Pool& DB;
};

}  // namespace database
