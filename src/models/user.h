#pragma once

#include <cstdint>
#include <string>

#include "lib/base/time.h"
#include "lib/base/uuid.h"
#include "lib/json/record.h"

namespace models {

// An account. The row id and the password hash never leave the process.
struct User {
  std::int64_t ID = 0;
  base::Uuid UUID;  // version 4; also the player's game profile id
  std::string Username;
  std::string Email;
  std::string PasswordHash;  // bcrypt
  std::string Role;          // "user" for new accounts; "admin" grants administration
  base::Timestamp CreatedAt;
  base::Timestamp UpdatedAt;

  bool operator==(const User&) const = default;
};

// The game profile data of a user; one per user. Never sent as JSON: it becomes texture URLs.
struct Profile {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string SkinHash;  // name of the skin file in the texture store; empty when none
  std::string CapeHash;
  std::string SkinModel;  // "slim", or empty for the classic arm width; read only where needed
  base::Timestamp CreatedAt;
  base::Timestamp UpdatedAt;  // time of the last skin change

  bool operator==(const Profile&) const = default;
};

}  // namespace models

// clang-format off
template <>
inline constexpr auto json::FieldsOf<models::User> =
    json::Fields(json::Field("uuid", &models::User::UUID),
                 json::Field("username", &models::User::Username),
                 json::Field("email", &models::User::Email),
                 json::Field("role", &models::User::Role),
                 json::Field("created_at", &models::User::CreatedAt),
                 json::Field("updated_at", &models::User::UpdatedAt));
// clang-format on

// clang-format off
template <>
inline constexpr auto json::FieldsOf<models::Profile> =
    json::Fields(json::Field("skin_hash", &models::Profile::SkinHash, json::OmitEmpty),
                 json::Field("cape_hash", &models::Profile::CapeHash, json::OmitEmpty),
                 json::Field("created_at", &models::Profile::CreatedAt),
                 json::Field("updated_at", &models::Profile::UpdatedAt));
// clang-format on
