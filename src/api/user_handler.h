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

  // POST /api/register: 201 with an empty body; 400 for an undecodable body or a value that
  // fails its check, 409 for a taken username or e-mail, 500 otherwise.
  boost::asio::awaitable<void> Register(http::ResponseWriter& w, http::Request& r) const;

  // GET /api/user/me, behind TokenCheck: the account named by the token's user_id claim.
  boost::asio::awaitable<void> GetMe(http::ResponseWriter& w, http::Request& r) const;

  const core::UserService& Service;
};

}  // namespace api

template <>
inline constexpr auto json::FieldsOf<api::RegisterRequest> =
    json::Fields(json::Field("username", &api::RegisterRequest::Username),
                 json::Field("email", &api::RegisterRequest::Email),
                 json::Field("password", &api::RegisterRequest::Password));
