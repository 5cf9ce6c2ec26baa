#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/user_service.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "lib/json/record.h"

namespace api {

// The body of POST /api/register.
struct RegisterRequest {
  std::string Username;
  std::string Email;
  std::string Password;
};

// Registration and the current user's account.
class UserHandler {
 public:
  explicit UserHandler(const core::UserService& service) : Service(service) {}

  // POST /api/register: 201 with an empty body; 400 "Invalid request body", 400 with the text
  // of the first check that fails (core::ErrInvalidUsername, ErrInvalidEmail,
  // ErrPasswordTooShort, ErrPasswordTooLong, ErrPasswordHasNul), 409 with the text of
  // database::ErrUserExists for a taken username or e-mail, 500 "Internal server error" otherwise.
  // Every failure of the service is logged.
  boost::asio::awaitable<void> Register(http::ResponseWriter& w, http::Request& r) const;

  // GET /api/user/me, behind TokenCheck: 200 with the account named by the token's user_id
  // claim as JSON; 500 "Could not get claims from context", 401 "Invalid token claims" (logged,
  // for a missing or non-numeric claim), 404 "User not found" (logged, for any failure).
  boost::asio::awaitable<void> GetMe(http::ResponseWriter& w, http::Request& r) const;

  const core::UserService& Service;
};

}  // namespace api

template <>
inline constexpr auto json::FieldsOf<api::RegisterRequest> =
    json::Fields(json::Field("username", &api::RegisterRequest::Username),
                 json::Field("email", &api::RegisterRequest::Email),
                 json::Field("password", &api::RegisterRequest::Password));
