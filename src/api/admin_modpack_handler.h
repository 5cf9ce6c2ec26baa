#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "core/modpack_service.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "lib/json/record.h"

namespace api {

// The body of PATCH /api/admin/modpacks/{id}.
struct ModpackChangeRequest {
  std::optional<bool> IsActive;
};

// The administrators' modpacks beside the import, behind TokenCheck and AdminMiddleware. A pack
// is {"id", "name", "display_name", "minecraft_version", "is_active", "created_at", "updated_at",
// "file_count", "total_size"}, sent with "Content-Type: application/json".
class AdminModpackHandler {
 public:
  explicit AdminModpackHandler(const core::ModpackService& service) : Service(service) {}

  // GET /api/admin/modpacks: 200 with every pack, active or retired, the newest first ([] when
  // there is none); 500 "Failed to get modpacks".
  boost::asio::awaitable<void> ListModpacks(http::ResponseWriter& w, http::Request& r) const;

  // PATCH /api/admin/modpacks/{id} {"is_active": bool}: retires the pack or activates it again;
  // 200 with the pack. 400 "Invalid request body", 400 "is_active (true or false) is required",
  // 404 "Modpack not found", 409 "Another active modpack has the same name" (retire that one
  // first), 500 "Failed to update modpack".
  boost::asio::awaitable<void> ChangeModpack(http::ResponseWriter& w, http::Request& r) const;

  const core::ModpackService& Service;
};

}  // namespace api

template <>
inline constexpr auto json::FieldsOf<api::ModpackChangeRequest> =
    json::Fields(json::Field("is_active", &api::ModpackChangeRequest::IsActive));
