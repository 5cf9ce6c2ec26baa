#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/user_service.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "lib/json/record.h"

namespace api {

// The body of PATCH /api/admin/users/{id}/role.
struct RoleChangeRequest {
  std::string Role;
};

// Role administration, behind TokenCheck and AdminMiddleware.
class AdminUserHandler {
 public:
  explicit AdminUserHandler(const core::UserService& service) : Service(service) {}

  // GET /api/admin/users: every account in ascending id order (null when there is none), with
  // no content type of its own; 500 "Failed to get users".
  boost::asio::awaitable<void> GetAllUsers(http::ResponseWriter& w, http::Request& r) const;

  // PATCH /api/admin/users/{id}/role: stores the role text as given; 200 with an empty body,
  // 400 "Invalid request body", 500 "Failed to update role" (also for an unknown id).
  boost::asio::awaitable<void> UpdateUserRole(http::ResponseWriter& w, http::Request& r) const;

  const core::UserService& Service;
};

// A path parameter read as a decimal integer: an optional sign and digits, held to the 64-bit
// range; anything else is 0, which names no row.
std::int64_t ParseIDParam(std::string_view text);

}  // namespace api

template <>
inline constexpr auto json::FieldsOf<api::RoleChangeRequest> =
    json::Fields(json::Field("role", &api::RoleChangeRequest::Role));
