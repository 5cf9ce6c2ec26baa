#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lib/pg/pool.h"

namespace database {

// Opens the connection pool from DATABASE_URL (URL or keyword/value form; pool_* keys set the
// pool's limits) and checks that the database answers. It never returns a failure: an empty
// DATABASE_URL, a malformed one and a database that does not answer each end the process with
// status 1 after their plain-log line.
boost::asio::awaitable<std::shared_ptr<pg::Pool>> Connect(boost::asio::any_io_executor ex);

}  // namespace database
