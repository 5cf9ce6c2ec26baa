#include "api/profile_handler.h"

#include <charconv>
#include <span>
#include <string_view>

#include "api/claims.h"
#include "api/errors.h"
#include "api/middleware.h"
#include "database/user_repository.h"
#include "lib/base/uuid.h"
#include "lib/http/multipart.h"
#include "lib/json/encode.h"

namespace api {

namespace {

const ErrorTable& uuidErrors() {
  static const ErrorTable table{{}, Answer::Text(400, "Invalid UUID format")};
  return table;
}

// An unknown player has no profile to show: 204, no body.
const ErrorTable& profileErrors() {
  static const ErrorTable table{{{database::ErrUserNotFound, Answer::Status(204)}},
                                InternalError()};
  return table;
}

const Answer& badUserIDClaim() {
  static const Answer answer = Answer::Text(500, "Invalid user_id in token");
  return answer;
}

// Form bytes taken beyond the largest skin: boundaries, part headers, other small fields.
constexpr std::uint64_t kFormAllowance = 1 << 20;

// The body's length as its header declares it; 0 when there is none (a chunked body).
std::uint64_t declaredLength(http::Request& r) {
  std::string_view text = r.Header("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// Any form or part the skin cannot be read from; a body too large for any skin.
const ErrorTable& uploadErrors() {
  static const ErrorTable table{{{core::ErrSkinTooLarge, Answer::Text(413, "{}")}},
                                Answer::Text(400, "Invalid file upload")};
  return table;
}

// A model field that names neither arm width.
const Answer& badModel() {
  static const Answer answer = Answer::Text(400, "Invalid skin model");
  return answer;
}

// The service's refusals with their own text (a skin too large is 413); its failures, whose
// text names files and server errors, with a text of their own (logged with the detail).
const ErrorTable& skinErrors() {
  static const ErrorTable table{
      {
          {core::ErrSkinTooLarge, Answer::Text(413, "{}")},
          {core::ErrInvalidPNG, Answer::Text(400, "{}")},
          {core::ErrSkinNot64x64, Answer::Text(400, "{}")},
          {core::ErrTexturesPathMissing, Answer::Text(400, "{}")},
          {database::ErrUserNotFound, Answer::Text(400, "{}")},
      },
      Answer::Text(400, "failed to update skin").Logged("skin upload failed: {}")};
  return table;
}

}  // namespace

boost::asio::awaitable<void> ProfileHandler::GetProfile(http::ResponseWriter& w,
                                                        http::Request& r) const {
  auto uuid = base::Uuid::Parse(r.Param("uuid"));
  if (!uuid) {
    Respond(w, uuidErrors(), uuid.error());
    co_return;
  }
  auto profile = co_await Service.GetSignedProfile(r.Ctx(), *uuid);
  if (!profile) {
    Respond(w, profileErrors(), profile.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*profile), true);
}

boost::asio::awaitable<void> ProfileHandler::UploadSkin(http::ResponseWriter& w,
                                                        http::Request& r) const {
  const Claims* claims = ClaimsFromContext(r);
  if (claims == nullptr) {
    Respond(w, NoClaims());
    co_return;
  }
  auto userID = UserIDClaim(*claims);
  if (!userID) {
    Respond(w, badUserIDClaim());
    co_return;
  }

  // 256 KiB of file content in memory; larger parts are spooled by the parser. A body larger
  // than a form with a skin of core::MaxSkinBytes is refused before it is read when its length
  // says so, else as soon as it has grown past that, so no more of it is read or spooled.
  constexpr std::uint64_t maxBody = core::MaxSkinBytes + kFormAllowance;
  if (declaredLength(r) > maxBody) {
    Respond(w, uploadErrors(), core::ErrSkinTooLarge);
    co_return;
  }
  http::multipart::Limits limits;
  limits.MaxMemory = 262144;
  limits.TempDir = TempDir;
  auto parser = http::multipart::Parser::ForContentType(r.Header("Content-Type"), limits);
  base::Result<http::multipart::Form> form = base::Fail(http::multipart::ErrNotMultipart);
  if (parser) {
    std::uint64_t received = 0;
    auto readSome =
        [&r, &received](std::span<char> buf) -> boost::asio::awaitable<base::Result<std::size_t>> {
      auto n = co_await r.ReadSome(buf);
      if (n && (received += *n) > maxBody) co_return base::Fail(core::ErrSkinTooLarge);
      co_return n;
    };
    form = co_await http::multipart::ReadForm(*parser, readSome, &Blocking);
    if (!form && base::Is(form.error(), core::ErrSkinTooLarge)) {
      Respond(w, uploadErrors(), form.error());
      co_return;
    }
  }
  const http::multipart::FileHeader* skin = form ? form->FirstFile("skin") : nullptr;
  auto file =
      skin != nullptr
          ? skin->Open()
          : base::Result<http::multipart::FileReader>(base::Fail(http::multipart::ErrMalformed));
  if (!file) {
    Respond(w, uploadErrors(), file.error());
    co_return;
  }

  // The arm width the skin is drawn for; the classic one unless the form says "slim".
  std::string_view model;
  if (auto models = form->Values("model"); !models.empty()) {
    if (models.front() != "slim" && models.front() != "default") {
      Respond(w, badModel());
      co_return;
    }
    if (models.front() == "slim") model = "slim";
  }

  auto updated = co_await Service.UpdateUserSkin(r.Ctx(), *userID, *file, *skin, model);
  if (!updated) {
    Respond(w, skinErrors(), updated.error());
    co_return;
  }
  w.WriteHeader(200);
  w.Write("Skin updated successfully");
}

}  // namespace api
