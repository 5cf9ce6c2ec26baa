#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/game_server_service.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace api {

// The administrators' game servers, behind TokenCheck and AdminMiddleware. A server is the JSON
// of GET /api/servers items; bodies are {"name", "address", "is_enabled"} (snake case, keys in any
// letter case, unknown keys ignored). Every answer but 204 has "Content-Type: application/json"
// or is a plain-text error.
class AdminServerHandler {
 public:
  explicit AdminServerHandler(const core::GameServerService& service) : Service(service) {}

  // GET /api/admin/servers: 200 with every server, enabled or not, in ascending id order ([]
  // when there is none); 500 "Failed to get servers".
  boost::asio::awaitable<void> ListServers(http::ResponseWriter& w, http::Request& r) const;

  // POST /api/admin/servers: 201 with the new server. 400 "Invalid request body"; 400 with the
  // refusal of the name ("Server name is required", "Server name is too long (at most 100
  // characters)", "Server name must not contain control characters") or then of the address
  // ("Server address is required", "Server address is too long (at most 255 characters)",
  // "Server address must not contain blanks or control characters", "Invalid server address:
  // <why>"); 500 "Failed to save server".
  boost::asio::awaitable<void> AddServer(http::ResponseWriter& w, http::Request& r) const;

  // PATCH /api/admin/servers/{id}: the values the body holds replace the stored ones; 200 with
  // the server. 400 as for AddServer (only for the values given), 404 "Server not found", 500
  // "Failed to save server".
  boost::asio::awaitable<void> ChangeServer(http::ResponseWriter& w, http::Request& r) const;

  // DELETE /api/admin/servers/{id}: 204; 404 "Server not found", 500 "Failed to remove server".
  boost::asio::awaitable<void> RemoveServer(http::ResponseWriter& w, http::Request& r) const;

  const core::GameServerService& Service;
};

}  // namespace api
