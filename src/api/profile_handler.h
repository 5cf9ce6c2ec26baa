#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/profile_service.h"
#include "lib/base/offload.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace api {

// The signed game profile and skin uploads.
class ProfileHandler {
 public:
  // Spooled upload parts are written on `blocking`.
  ProfileHandler(const core::ProfileService& service, boost::asio::thread_pool& blocking)
      : Service(service), Blocking(blocking) {}

  // GET /sessionserver/session/minecraft/profile/{uuid}: 200 with the signed profile as JSON,
  // 204 for an unknown player, 400 "Invalid UUID format", 500 "Internal server error".
  boost::asio::awaitable<void> GetProfile(http::ResponseWriter& w, http::Request& r) const;

  // POST /api/user/skin, behind the token check: the multipart field "skin" becomes the user's
  // skin, drawn for the arms the optional field "model" names ("slim" or "default", the classic
  // arms when absent). 200 "Skin updated successfully"; 400 "Invalid file upload", "Invalid skin
  // model" or the service's failure text; 500 when the token's claims are unusable.
  boost::asio::awaitable<void> UploadSkin(http::ResponseWriter& w, http::Request& r) const;

  const core::ProfileService& Service;
  boost::asio::thread_pool& Blocking;
};

}  // namespace api
