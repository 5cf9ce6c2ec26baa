#include "database/postgres.h"

#include "lib/base/context.h"
#include "lib/log/log.h"

namespace database {

boost::asio::awaitable<base::Result<std::shared_ptr<pg::Pool>>> Connect(
    boost::asio::any_io_executor ex, std::string_view url) {
  auto pool = pg::Pool::Create(std::move(ex), std::string(url));
  if (!pool) {
    logging::Printf("Unable to create connection pool: {}", pool.error());
    co_return base::Fail(pool.error());
  }

  if (auto r = co_await (*pool)->Ping(base::Context::Background()); !r) {
    logging::Printf("Unable to ping database: {}", r.error());
    // Nothing is left open: the pool closes what the ping opened before it goes.
    co_await (*pool)->Close();
    co_return base::Fail(r.error());
  }

  logging::Printf("Successfully connected to PostgreSQL");
  co_return std::move(*pool);
}

}  // namespace database
