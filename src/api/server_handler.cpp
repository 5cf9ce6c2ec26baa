#include "api/server_handler.h"

#include "api/errors.h"
#include "lib/json/encode.h"

namespace api {

namespace {

const ErrorTable& listErrors() {
  static const ErrorTable table{{}, Answer::Text(500, "Failed to get servers")};
  return table;
}

}  // namespace

boost::asio::awaitable<void> ServerHandler::GetServers(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto servers = co_await Repo.GetAllWithStatus(r.Ctx());
  if (!servers) {
    Respond(w, listErrors(), servers.error());
    co_return;
  }
  // No enabled server reads as an absent list: null, not [].
  http::WriteJSON(w, 200, json::EncodeList(*servers, json::NullWhenEmpty), true);
}

}  // namespace api
