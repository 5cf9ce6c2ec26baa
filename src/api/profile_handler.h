#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/profile_service.h"
#include "lib/base/offload.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace api {

// The signed game profile and skin uploads.
class ProfileHandler {
 public:
  // Spooled upload parts are written on `blocking`, into `tempDir`.
  ProfileHandler(const core::ProfileService& service, boost::asio::thread_pool& blocking,
                 std::filesystem::path tempDir)
      : Service(service), Blocking(blocking), TempDir(std::move(tempDir)) {}

  // GET /sessionserver/session/minecraft/profile/{uuid}: 200 with the signed profile as JSON,
  // 204 for an unknown player, 400 "Invalid UUID format", 500 "Internal server error".
  boost::asio::awaitable<void> GetProfile(http::ResponseWriter& w, http::Request& r) const;

  // POST /api/user/skin, behind the token check: the multipart field "skin" becomes the user's
  // skin, drawn for the arms the optional field "model" names ("slim" or "default", the classic
  // arms when absent). 200 "Skin updated successfully"; 500 "Could not get claims from context",
  // 500 "Invalid user_id in token" when the token's claims are unusable; 413 "skin file is larger
  // than 4 MiB" for a skin beyond core::MaxSkinBytes (or a body that cannot hold a smaller one,
  // refused before or while it is read); 400 "Invalid file upload" for a form or part the skin
  // cannot be read from; 400 "Invalid skin model" for a model field that is neither; 400 with the
  // text of the service's refusal (core::ErrInvalidPNG, ErrSkinNot64x64, ErrTexturesPathMissing,
  // database::ErrUserNotFound); 400 "failed to update skin" for any other failure (reading the
  // upload, writing the file, the database), whose detail goes to the log only.
  boost::asio::awaitable<void> UploadSkin(http::ResponseWriter& w, http::Request& r) const;

  const core::ProfileService& Service;
  boost::asio::thread_pool& Blocking;
  const std::filesystem::path TempDir;
};

}  // namespace api
