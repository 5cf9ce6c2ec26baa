#include "api/launcher_handler.h"

#include "lib/json/encode.h"

namespace api {

boost::asio::awaitable<void> LauncherHandler::GetModpacksSummary(http::ResponseWriter& w,
                                                                 http::Request& r) const {
  auto summaries = co_await ModpackRepo.GetModpacksSummary(r.Ctx());
  if (!summaries) {
    http::WriteError(w, "Failed to get modpacks summary", 500);
    co_return;
  }
  // No active modpack reads as an absent list: null, not [].
  http::WriteJSON(w, 200, json::EncodeList(*summaries, json::NullWhenEmpty), true);
}

boost::asio::awaitable<void> LauncherHandler::GetModpackManifest(http::ResponseWriter& w,
                                                                 http::Request& r) const {
  std::string_view name = r.Param("name");
  if (name.empty()) {
    http::WriteError(w, "Modpack name is required", 400);
    co_return;
  }
  auto entries = co_await ModpackRepo.GetModpackManifest(r.Ctx(), name);
  if (!entries) {
    if (base::Is(entries.error(), pg::ErrNoRows))
      http::WriteError(w, "Modpack not found or not active", 404);
    else
      http::WriteError(w, "Failed to get modpack manifest", 500);
    co_return;
  }
  http::WriteJSON(w, 200, json::EncodeList(*entries, json::NullWhenEmpty), true);
}

}  // namespace api
