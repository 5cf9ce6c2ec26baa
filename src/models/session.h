#pragma once

// Records of the game authentication protocol beyond login, join and the signed profile: the
// token lifecycle, the API root's metadata and the name lookup. JSON keys in lower camel case,
// as the game, its servers and the launchers expect.

#include <optional>
#include <string>
#include <vector>

#include "lib/json/record.h"
#include "models/game_auth.h"

namespace models {

// The body of validate and invalidate.
struct TokenRequest {
  std::string AccessToken;
  std::string ClientToken;  // empty when absent: then any stored client token will do
};

struct RefreshRequest {
  std::string AccessToken;
  std::string ClientToken;
  bool RequestUser = false;
};

struct RefreshResponse {
  std::string AccessToken;
  std::string ClientToken;  // the one stored with the old token
  ProfileInfo SelectedProfile;
  std::optional<UserProperty> User;  // only when the request asked for it
};

struct SignoutRequest {
  std::string Username;
  std::string Password;
};

struct MetadataLinks {
  std::string Homepage;
};

struct ServerMetadata {
  std::string ServerName;
  std::string ImplementationName;
  std::string ImplementationVersion;
  MetadataLinks Links;
  bool NonEmailLogin = true;  // players log in with their username, not an e-mail address
};

// What a launcher reads from the API root before anything else: who the server is, where
// textures may come from and the key that verifies their signatures.
struct ApiRoot {
  ServerMetadata Meta;
  std::vector<std::string> SkinDomains;
  std::string SignaturePublickey;  // PEM, SubjectPublicKeyInfo
};

}  // namespace models

template <>
inline constexpr auto json::FieldsOf<models::TokenRequest> =
    json::Fields(json::Field("accessToken", &models::TokenRequest::AccessToken),
                 json::Field("clientToken", &models::TokenRequest::ClientToken));

template <>
inline constexpr auto json::FieldsOf<models::RefreshRequest> =
    json::Fields(json::Field("accessToken", &models::RefreshRequest::AccessToken),
                 json::Field("clientToken", &models::RefreshRequest::ClientToken),
                 json::Field("requestUser", &models::RefreshRequest::RequestUser));

template <>
inline constexpr auto json::FieldsOf<models::RefreshResponse> =
    json::Fields(json::Field("accessToken", &models::RefreshResponse::AccessToken),
                 json::Field("clientToken", &models::RefreshResponse::ClientToken),
                 json::Field("selectedProfile", &models::RefreshResponse::SelectedProfile),
                 json::Field("user", &models::RefreshResponse::User, json::OmitEmpty));

template <>
inline constexpr auto json::FieldsOf<models::SignoutRequest> =
    json::Fields(json::Field("username", &models::SignoutRequest::Username),
                 json::Field("password", &models::SignoutRequest::Password));

template <>
inline constexpr auto json::FieldsOf<models::MetadataLinks> =
    json::Fields(json::Field("homepage", &models::MetadataLinks::Homepage));

template <>
inline constexpr auto json::FieldsOf<models::ServerMetadata> = json::Fields(
    json::Field("serverName", &models::ServerMetadata::ServerName),
    json::Field("implementationName", &models::ServerMetadata::ImplementationName),
    json::Field("implementationVersion", &models::ServerMetadata::ImplementationVersion),
    json::Field("links", &models::ServerMetadata::Links),
    json::Field("feature.non_email_login", &models::ServerMetadata::NonEmailLogin));

template <>
inline constexpr auto json::FieldsOf<models::ApiRoot> =
    json::Fields(json::Field("meta", &models::ApiRoot::Meta),
                 json::Field("skinDomains", &models::ApiRoot::SkinDomains),
                 json::Field("signaturePublickey", &models::ApiRoot::SignaturePublickey));
