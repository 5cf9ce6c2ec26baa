#pragma once

// Records of the game authentication protocol: game login, server join and the signed profile.
// Their JSON keys are lower camel case, as the game and its launchers expect.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record.h"

namespace models {

// Sent by launchers; read and ignored.
struct Agent {
  std::string Name;
  std::int64_t Version = 0;
};

struct AuthenticateRequest {
  models::Agent Agent;
  std::string Username;  // the platform username, never the e-mail address
  std::string Password;
  std::string ClientToken;  // stored with the token and sent back unchanged
};

struct ProfileInfo {
  std::string ID;  // 32 lowercase hexadecimal digits, no hyphens
  std::string Name;
};

struct UserProperty {
  std::string ID;                              // canonical UUID with hyphens
  std::vector<boost::json::value> Properties;  // always empty, written as []
};

struct AuthenticateResponse {
  std::string AccessToken;
  std::string ClientToken;
  std::vector<ProfileInfo> AvailableProfiles;
  ProfileInfo SelectedProfile;
  std::optional<UserProperty> User;
};

// The error body of the game endpoints, always sent with status 403.
struct YggdrasilError {
  std::string Error;
  std::string ErrorMessage;
};

struct JoinRequest {
  std::string AccessToken;
  std::string SelectedProfile;  // 32 hexadecimal digits
  std::string ServerID;         // only logged
};

// Present only for a skin drawn for slim arms; a classic skin's entry is the URL alone.
struct TextureMetadata {
  std::string Model;  // "slim"
};

struct TextureInfo {
  std::string URL;
  std::optional<TextureMetadata> Metadata;
};

struct Textures {
  std::optional<TextureInfo> SKIN;
  std::optional<TextureInfo> CAPE;
};

// The document that the textures property carries, Base64-encoded and signed.
struct ProfilePropertyValue {
  std::int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::string ProfileID;
  std::string ProfileName;
  models::Textures Textures;
};

struct ProfileProperty {
  std::string Name;
  std::string Value;
  std::string Signature;
};

struct SessionProfileResponse {
  std::string ID;
  std::string Name;
  std::vector<ProfileProperty> Properties;
};

}  // namespace models

template <>
inline constexpr auto json::FieldsOf<models::Agent> = json::Fields(
    json::Field("name", &models::Agent::Name), json::Field("version", &models::Agent::Version));

template <>
inline constexpr auto json::FieldsOf<models::AuthenticateRequest> =
    json::Fields(json::Field("agent", &models::AuthenticateRequest::Agent),
                 json::Field("username", &models::AuthenticateRequest::Username),
                 json::Field("password", &models::AuthenticateRequest::Password),
                 json::Field("clientToken", &models::AuthenticateRequest::ClientToken));

template <>
inline constexpr auto json::FieldsOf<models::ProfileInfo> = json::Fields(
    json::Field("id", &models::ProfileInfo::ID), json::Field("name", &models::ProfileInfo::Name));

template <>
inline constexpr auto json::FieldsOf<models::UserProperty> =
    json::Fields(json::Field("id", &models::UserProperty::ID),
                 json::Field("properties", &models::UserProperty::Properties));

template <>
inline constexpr auto json::FieldsOf<models::AuthenticateResponse> =
    json::Fields(json::Field("accessToken", &models::AuthenticateResponse::AccessToken),
                 json::Field("clientToken", &models::AuthenticateResponse::ClientToken),
                 json::Field("availableProfiles", &models::AuthenticateResponse::AvailableProfiles),
                 json::Field("selectedProfile", &models::AuthenticateResponse::SelectedProfile),
                 json::Field("user", &models::AuthenticateResponse::User, json::OmitEmpty));

template <>
inline constexpr auto json::FieldsOf<models::YggdrasilError> =
    json::Fields(json::Field("error", &models::YggdrasilError::Error),
                 json::Field("errorMessage", &models::YggdrasilError::ErrorMessage));

template <>
inline constexpr auto json::FieldsOf<models::JoinRequest> =
    json::Fields(json::Field("accessToken", &models::JoinRequest::AccessToken),
                 json::Field("selectedProfile", &models::JoinRequest::SelectedProfile),
                 json::Field("serverId", &models::JoinRequest::ServerID));

template <>
inline constexpr auto json::FieldsOf<models::TextureMetadata> =
    json::Fields(json::Field("model", &models::TextureMetadata::Model));

template <>
inline constexpr auto json::FieldsOf<models::TextureInfo> =
    json::Fields(json::Field("url", &models::TextureInfo::URL),
                 json::Field("metadata", &models::TextureInfo::Metadata, json::OmitEmpty));

template <>
inline constexpr auto json::FieldsOf<models::Textures> =
    json::Fields(json::Field("SKIN", &models::Textures::SKIN, json::OmitEmpty),
                 json::Field("CAPE", &models::Textures::CAPE, json::OmitEmpty));

template <>
inline constexpr auto json::FieldsOf<models::ProfilePropertyValue> =
    json::Fields(json::Field("timestamp", &models::ProfilePropertyValue::Timestamp),
                 json::Field("profileId", &models::ProfilePropertyValue::ProfileID),
                 json::Field("profileName", &models::ProfilePropertyValue::ProfileName),
                 json::Field("textures", &models::ProfilePropertyValue::Textures));

template <>
inline constexpr auto json::FieldsOf<models::ProfileProperty> =
    json::Fields(json::Field("name", &models::ProfileProperty::Name),
                 json::Field("value", &models::ProfileProperty::Value),
                 json::Field("signature", &models::ProfileProperty::Signature));

template <>
inline constexpr auto json::FieldsOf<models::SessionProfileResponse> =
    json::Fields(json::Field("id", &models::SessionProfileResponse::ID),
                 json::Field("name", &models::SessionProfileResponse::Name),
                 json::Field("properties", &models::SessionProfileResponse::Properties));
