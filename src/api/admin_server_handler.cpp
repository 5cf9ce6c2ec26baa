/*
 * Lets administrators list, add, change and remove game servers. The handlers share one course:
 * decode the body where there is one, await the server service, then write the result or turn the
 * error into an answer through a table. Adding and changing take the same body type and the same
 * table, so an edit to either affects both. Every failure branch returns at once, because the
 * results are dereferenced right after it.
 */
#include "api/admin_server_handler.h"

#include "api/admin_user_handler.h"
#include "api/errors.h"
#include "api/request_body.h"
#include "lib/json/encode.h"

namespace api {

namespace {

// With no particular causes listed, any failure of the listing gets the 500 answer.
const ErrorTable& listErrors() {
  static const ErrorTable table{{}, Answer::Text(500, "Failed to get servers")};
  return table;
}

// The refusal's own text names the field, which is how the page places it.
const ErrorTable& saveErrors() {
  static const ErrorTable table{
      {
          {core::ErrInvalidServerName, Answer::Text(400, "{}")},
          {core::ErrInvalidServerAddress, Answer::Text(400, "{}")},
          {database::ErrServerNotFound, Answer::Text(404, "Server not found")},
      },
      Answer::Text(500, "Failed to save server")};
  return table;
}

// Separate from the table for saving because a removal has no submitted fields to refuse and its
// fallback text differs.
const ErrorTable& removeErrors() {
  static const ErrorTable table{
      {{database::ErrServerNotFound, Answer::Text(404, "Server not found")}},
      Answer::Text(500, "Failed to remove server")};
  return table;
}

}  // namespace

boost::asio::awaitable<void> AdminServerHandler::ListServers(http::ResponseWriter& w,
                                                             http::Request& r) const {
  auto servers = co_await Service.ListServers(r.Ctx());
  if (!servers) {
    Respond(w, listErrors(), servers.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::EncodeList(*servers), true);
}

boost::asio::awaitable<void> AdminServerHandler::AddServer(http::ResponseWriter& w,
                                                           http::Request& r) const {
  auto req = co_await DecodeBody<models::GameServerChange>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  auto added = co_await Service.AddServer(r.Ctx(), *req);
  if (!added) {
    Respond(w, saveErrors(), added.error());
    co_return;
  }
  // A new server is answered with 201, whereas ChangeServer() answers 200; both send back the
  // record the service returned, not the submitted body.
  http::WriteJSONValue(w, 201, *added, true);
}

boost::asio::awaitable<void> AdminServerHandler::ChangeServer(http::ResponseWriter& w,
                                                              http::Request& r) const {
  // The id comes from the path alone and is passed to the service beside the decoded change.
  const std::int64_t id = ParseIDParam(r.Param("id"));
  auto req = co_await DecodeBody<models::GameServerChange>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  auto changed = co_await Service.ChangeServer(r.Ctx(), id, *req);
  if (!changed) {
    Respond(w, saveErrors(), changed.error());
    co_return;
  }
  http::WriteJSONValue(w, 200, *changed, true);
}

boost::asio::awaitable<void> AdminServerHandler::RemoveServer(http::ResponseWriter& w,
                                                              http::Request& r) const {
  const std::int64_t id = ParseIDParam(r.Param("id"));
  auto removed = co_await Service.RemoveServer(r.Ctx(), id);
  if (!removed) {
    Respond(w, removeErrors(), removed.error());
    co_return;
  }
  // 204 means success without content, so no JSON is written after it.
  w.WriteHeader(204);
}

}  // namespace api
