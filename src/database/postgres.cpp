#include "database/postgres.h"

#include <cstdlib>

#include "lib/base/context.h"
#include "lib/log/log.h"

namespace database {

boost::asio::awaitable<std::shared_ptr<pg::Pool>> Connect(boost::asio::any_io_executor ex) {
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0')
    logging::Fatal("DATABASE_URL environment variable is not set");

  auto pool = pg::Pool::Create(std::move(ex), url);
  if (!pool) logging::Fatalf("Unable to create connection pool: {}", pool.error());

  // No time limit of our own: the check waits as long as connecting takes.
  if (auto r = co_await (*pool)->Ping(base::Context::Background()); !r)
    logging::Fatalf("Unable to ping database: {}", r.error());

  logging::Printf("Successfully connected to PostgreSQL");
  co_return std::move(*pool);
}

}  // namespace database
