#pragma once

#include <boost/asio/awaitable.hpp>

#include "database/server_repository.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace api {

// The public server list: the enabled game servers with the status the poller stored last.
class ServerHandler {
 public:
  explicit ServerHandler(const database::ServerRepository& repo) : Repo(repo) {}

  // GET /api/servers: 200 with the list as JSON ordered by name (null when no server is
  // enabled), or 500 "Failed to get servers". Reads the database on every request. With
  // ?include=status each server also carries "online" (true, false, or null before its first
  // poll), "online_since" and "offline_since" (the one of them that holds, else null).
  boost::asio::awaitable<void> GetServers(http::ResponseWriter& w, http::Request& r) const;

  const database::ServerRepository& Repo;
};

}  // namespace api
