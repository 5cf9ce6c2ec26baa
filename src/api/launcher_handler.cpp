/*
 * Serves the launcher's modpack list and file manifests straight from the repository. Both
 * handlers await one query, answer a failure from their error table and otherwise encode the rows
 * as a JSON list.
 */
#include "api/launcher_handler.h"

#include "api/errors.h"
#include "lib/json/encode.h"

namespace api {

namespace {

// With no cases, every error gets the default answer, and nothing is logged.
const ErrorTable& summaryErrors() {
  static const ErrorTable table{{}, Answer::Text(500, "Failed to get modpacks summary")};
  return table;
}

const Answer& noName() {
  static const Answer answer = Answer::Text(400, "Modpack name is required");
  return answer;
}

const ErrorTable& manifestErrors() {
  // The repository's no-rows error means there is no such active modpack and gives 404. An empty
  // list is a success and never comes here.
  static const ErrorTable table{
      {{pg::ErrNoRows, Answer::Text(404, "Modpack not found or not active")}},
      Answer::Text(500, "Failed to get modpack manifest")};
  return table;
}

}  // namespace

boost::asio::awaitable<void> LauncherHandler::GetModpacksSummary(http::ResponseWriter& w,
                                                                 http::Request& r) const {
  auto summaries = co_await ModpackRepo.GetModpacksSummary(r.Ctx());
  if (!summaries) {
    Respond(w, summaryErrors(), summaries.error());
    co_return;
  }
  // No active modpack reads as an absent list: null, not [].
  http::WriteJSON(w, 200, json::EncodeList(*summaries, json::NullWhenEmpty), true);
}

boost::asio::awaitable<void> LauncherHandler::GetModpackManifest(http::ResponseWriter& w,
                                                                 http::Request& r) const {
  // A view and not a copy: the text it points to must stay in place until the query has finished.
  std::string_view name = r.Param("name");
  if (name.empty()) {
    Respond(w, noName());
    co_return;
  }
  auto entries = co_await ModpackRepo.GetModpackManifest(r.Ctx(), name);
  if (!entries) {
    Respond(w, manifestErrors(), entries.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::EncodeList(*entries, json::NullWhenEmpty), true);
}

}  // namespace api
