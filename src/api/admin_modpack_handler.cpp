/*
 * Answers the administrators' requests to list modpacks and to switch one on or off. Each handler
 * awaits the modpack service and writes either its result as JSON or an answer chosen from an
 * error table. A change first has its body decoded and checked, so a refused body never reaches
 * the service.
 */
#include "api/admin_modpack_handler.h"

#include "api/admin_user_handler.h"
#include "api/errors.h"
#include "api/request_body.h"
#include "lib/json/encode.h"

namespace api {

namespace {

// No particular causes are listed, which leaves the 500 answer for any failure.
const ErrorTable& listErrors() {
  static const ErrorTable table{{}, Answer::Text(500, "Failed to get modpacks")};
  return table;
}

const Answer& noState() {
  static const Answer answer = Answer::Text(400, "is_active (true or false) is required");
  return answer;
}

const ErrorTable& changeErrors() {
  static const ErrorTable table{
      {
          {database::ErrModpackNotFound, Answer::Text(404, "Modpack not found")},
          {database::ErrModpackNameActive,
           Answer::Text(409, "Another active modpack has the same name")},
      },
      Answer::Text(500, "Failed to update modpack")};
  return table;
}

}  // namespace

boost::asio::awaitable<void> AdminModpackHandler::ListModpacks(http::ResponseWriter& w,
                                                               http::Request& r) const {
  auto packs = co_await Service.ListModpacks(r.Ctx());
  if (!packs) {
    Respond(w, listErrors(), packs.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::EncodeList(*packs), true);
}

boost::asio::awaitable<void> AdminModpackHandler::ChangeModpack(http::ResponseWriter& w,
                                                                http::Request& r) const {
  const std::int64_t id = ParseIDParam(r.Param("id"));
  auto req = co_await DecodeBody<ModpackChangeRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  // Tests whether the field was given, not its value: {"is_active": false} passes and retires the
  // pack, while {} is refused here.
  if (!req->IsActive) {
    Respond(w, noState());
    co_return;
  }
  auto changed = co_await Service.SetModpackActive(r.Ctx(), id, *req->IsActive);
  if (!changed) {
    Respond(w, changeErrors(), changed.error());
    co_return;
  }
  http::WriteJSONValue(w, 200, *changed, true);
}

}  // namespace api
