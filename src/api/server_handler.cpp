#include "api/server_handler.h"

#include "lib/json/encode.h"

namespace api {

boost::asio::awaitable<void> ServerHandler::GetServers(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto servers = co_await Repo.GetAllWithStatus(r.Ctx());
  if (!servers) {
    http::WriteError(w, "Failed to get servers", 500);
    co_return;
  }
  // No enabled server reads as an absent list: null, not [].
  http::WriteJSON(w, 200, json::EncodeList(*servers, json::NullWhenEmpty), true);
}

}  // namespace api
