/*
 * Answers the health check by itself, without consulting the database, storage or a handler
 * object.
 */
#include "server/routes.h"

#include "lib/http/request.h"
#include "lib/http/response.h"

namespace server {

http::Handler Health() {
  return [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.WriteHeader(200);
    w.Write("OK");
    co_return;
  };
}

}  // namespace server
