#include "api/profile_handler.h"

#include <span>

#include "api/claims.h"
#include "api/middleware.h"
#include "database/user_repository.h"
#include "lib/base/uuid.h"
#include "lib/http/multipart.h"
#include "lib/json/encode.h"

namespace api {

boost::asio::awaitable<void> ProfileHandler::GetProfile(http::ResponseWriter& w,
                                                        http::Request& r) const {
  auto uuid = base::Uuid::Parse(r.Param("uuid"));
  if (!uuid) {
    http::WriteError(w, "Invalid UUID format", 400);
    co_return;
  }
  auto profile = co_await Service.GetSignedProfile(r.Ctx(), *uuid);
  if (!profile) {
    if (base::Is(profile.error(), database::ErrUserNotFound))
      w.WriteHeader(204);
    else
      http::WriteError(w, "Internal server error", 500);
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*profile), true);
}

boost::asio::awaitable<void> ProfileHandler::UploadSkin(http::ResponseWriter& w,
                                                        http::Request& r) const {
  const Claims* claims = ClaimsFromContext(r);
  if (claims == nullptr) {
    http::WriteError(w, "Could not get claims from context", 500);
    co_return;
  }
  auto userID = UserIDClaim(*claims);
  if (!userID) {
    http::WriteError(w, "Invalid user_id in token", 500);
    co_return;
  }

  // 256 KiB of file content in memory; larger parts are spooled by the parser, so the upload's
  // size is not limited here.
  http::multipart::Limits limits;
  limits.MaxMemory = 262144;
  auto parser = http::multipart::Parser::ForContentType(r.Header("Content-Type"), limits);
  base::Result<http::multipart::Form> form = base::Fail(http::multipart::ErrNotMultipart);
  if (parser) {
    auto readSome = [&r](std::span<char> buf) { return r.ReadSome(buf); };
    form = co_await http::multipart::ReadForm(*parser, readSome, &Blocking);
  }
  const http::multipart::FileHeader* skin = form ? form->FirstFile("skin") : nullptr;
  auto file =
      skin != nullptr
          ? skin->Open()
          : base::Result<http::multipart::FileReader>(base::Fail(http::multipart::ErrMalformed));
  if (!file) {
    http::WriteError(w, "Invalid file upload", 400);
    co_return;
  }

  // The arm width the skin is drawn for; the classic one unless the form says "slim".
  std::string_view model;
  if (auto models = form->Values("model"); !models.empty()) {
    if (models.front() != "slim" && models.front() != "default") {
      http::WriteError(w, "Invalid skin model", 400);
      co_return;
    }
    if (models.front() == "slim") model = "slim";
  }

  auto updated = co_await Service.UpdateUserSkin(r.Ctx(), *userID, *file, *skin, model);
  if (!updated) {
    http::WriteError(w, updated.error().Text(), 400);
    co_return;
  }
  w.WriteHeader(200);
  w.Write("Skin updated successfully");
}

}  // namespace api
