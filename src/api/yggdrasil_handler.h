#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/session_service.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "models/session.h"

namespace api {

// The most names one lookup may ask for.
inline constexpr std::size_t MaxLookupNames = 100;

// The API root's metadata: `platformName` as the server's name (the host of `appDomain` when
// empty), the project's name and version, the home page http://APP_DOMAIN/, the texture host (the
// domain without its port) and the public key that verifies the textures.
models::ApiRoot NewApiRoot(std::string_view platformName, std::string_view appDomain,
                           std::string publicKeyPem);

// The game protocol's routes beyond login, join and profile, as launchers and game servers
// call them. Malformed bodies answer plain 400 "Invalid request body" and database failures
// plain 500 "Internal server error" (with a plain-log line "internal server error during
// <operation>: <error>"), as the other game endpoints do.
class YggdrasilHandler {
 public:
  YggdrasilHandler(const core::SessionService& service, const models::ApiRoot& root);

  // GET /api/yggdrasil and /api/yggdrasil/: 200 with the API root's metadata as JSON.
  boost::asio::awaitable<void> ApiRoot(http::ResponseWriter& w, http::Request& r) const;

  // POST /authserver/validate {accessToken, clientToken?}: 204 for a valid token; 403 with the
  // token YggdrasilError otherwise.
  boost::asio::awaitable<void> Validate(http::ResponseWriter& w, http::Request& r) const;

  // POST /authserver/refresh {accessToken, clientToken?, requestUser?}: 200 with the new token,
  // the client token, selectedProfile and (when asked for) user; 403 with the token
  // YggdrasilError for a token that is not valid.
  boost::asio::awaitable<void> Refresh(http::ResponseWriter& w, http::Request& r) const;

  // POST /authserver/invalidate {accessToken, clientToken}: 204, whether or not the token was
  // valid.
  boost::asio::awaitable<void> Invalidate(http::ResponseWriter& w, http::Request& r) const;

  // POST /authserver/signout {username, password}: 204 once every token of the player is gone;
  // 403 with the login YggdrasilError for wrong credentials, and with Retry-After when the
  // failed-login throttle refuses it (as game login).
  boost::asio::awaitable<void> Signout(http::ResponseWriter& w, http::Request& r) const;

  // GET /sessionserver/session/minecraft/hasJoined?username=&serverId=[&ip=]: 200 with the signed
  // profile when that player joined that server within 30 seconds (from that address); else 204
  // with no body, also for a parameter that is missing, empty or given twice.
  boost::asio::awaitable<void> HasJoined(http::ResponseWriter& w, http::Request& r) const;

  // POST /api/profiles/minecraft with a JSON array of names: 200 with [{"id","name"}] of those
  // that exist, each player once. 400 "Invalid request body" for anything but an array of
  // strings, 400 "Too many names: at most 100" past MaxLookupNames.
  boost::asio::awaitable<void> LookupProfiles(http::ResponseWriter& w, http::Request& r) const;

  const core::SessionService& Service;

 private:
  std::string rootJson;  // encoded once
};

}  // namespace api
