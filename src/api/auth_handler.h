#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/auth_service.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "lib/json/record.h"
#include "models/user.h"

namespace api {

// The body of POST /api/login.
struct LoginRequest {
  std::string Login;  // a username or an e-mail address
  std::string Password;
};

// The answer of a successful web login.
struct LoginResponse {
  std::string Token;
  models::User User;
};

// Logins: the web login, and the game-authentication endpoints.
class AuthHandler {
 public:
  explicit AuthHandler(const core::AuthService& service) : Service(service) {}

  // POST /api/login: 200 with the token and the user as JSON; 400 "Invalid request body" for an
  // undecodable body, 401 "Invalid username or password" for a wrong login or password, 429
  // "Too many failed logins, try again later" with Retry-After (seconds) when the login name or
  // the client's address (ClientIP) has no failure left, 500 "Internal server error" otherwise
  // (logged).
  boost::asio::awaitable<void> Login(http::ResponseWriter& w, http::Request& r) const;

  // POST /authserver/authenticate (game login): 200 with the game profile as JSON; 403 with the
  // login YggdrasilError for a wrong username or password, and with Retry-After when throttled
  // as for the web login; plain 400 "Invalid request body" for an undecodable body, plain 400
  // with the text of core::ErrUsernameTooLong, ErrGamePasswordTooLong or ErrClientTokenTooLong
  // for a field over its cap, plain 500 "Internal server error" otherwise (logged).
  boost::asio::awaitable<void> Authenticate(http::ResponseWriter& w, http::Request& r) const;

  // POST /sessionserver/session/minecraft/join: 204 when the token belongs to the player (the
  // join is recorded for hasJoined, with the client's address, see ClientIP); 403 with the join
  // YggdrasilError when not; plain 400 "Invalid request body" for an undecodable body, plain
  // 500 "Internal server error" for a malformed profile id or a database failure (logged).
  boost::asio::awaitable<void> Join(http::ResponseWriter& w, http::Request& r) const;

  const core::AuthService& Service;
};

// Retry-After (seconds, at least 1) on the answer to a login that `auth`'s throttle refused
// (`err` is core::ErrLoginThrottled); nothing for any other error.
void SetLoginRetryAfter(http::ResponseWriter& w, const core::AuthService& auth,
                        const base::Error& err, std::string_view client, std::string_view login);

}  // namespace api

template <>
inline constexpr auto json::FieldsOf<api::LoginRequest> =
    json::Fields(json::Field("login", &api::LoginRequest::Login),
                 json::Field("password", &api::LoginRequest::Password));

template <>
inline constexpr auto json::FieldsOf<api::LoginResponse> =
    json::Fields(json::Field("token", &api::LoginResponse::Token),
                 json::Field("user", &api::LoginResponse::User));
