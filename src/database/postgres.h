#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/pool.h"

namespace database {

// Opens the connection pool from `url` (URL or keyword/value form; pool_* keys set the pool's
// limits) and checks that the database answers, with no time limit of its own. A malformed
// `url` and a database that does not answer each write their plain-log line and fail; start-up
// then ends the process with status 1.
boost::asio::awaitable<base::Result<std::shared_ptr<pg::Pool>>> Connect(
    boost::asio::any_io_executor ex, std::string_view url);

}  // namespace database
