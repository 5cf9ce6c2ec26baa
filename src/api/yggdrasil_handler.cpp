#include "api/yggdrasil_handler.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "api/client_address.h"
#include "api/game_refusals.h"
#include "api/request_body.h"
#include "core/auth_service.h"
#include "lib/json/encode.h"
#include "lib/log/log.h"

#ifndef PLATFORM_VERSION
#error "PLATFORM_VERSION must name the project's version"
#endif

namespace api {

namespace {

// The host of "host", "host:port" or "[v6]:port", without the port.
std::string hostOf(std::string_view domain) {
  if (domain.starts_with('[')) {
    std::size_t end = domain.find(']');
    if (end != std::string_view::npos) return std::string(domain.substr(0, end + 1));
    return std::string(domain);
  }
  return std::string(domain.substr(0, domain.find(':')));
}

void internalError(http::ResponseWriter& w, std::string_view operation, const base::Error& err) {
  logging::Printf("internal server error during {}: {}", operation, err);
  http::WriteError(w, "Internal server error", 500);
}

// The one value of query parameter `key`; none when it is missing, empty or given more than once.
std::optional<std::string> single(const std::vector<std::pair<std::string, std::string>>& params,
                                  std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : params) {
    if (k != key) continue;
    if (found) return std::nullopt;
    found = v;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace

models::ApiRoot NewApiRoot(std::string_view platformName, std::string_view appDomain,
                           std::string publicKeyPem) {
  models::ApiRoot root;
  std::string host = hostOf(appDomain);
  root.Meta.ServerName = platformName.empty() ? host : std::string(platformName);
  root.Meta.ImplementationName = "platform-backend";
  root.Meta.ImplementationVersion = PLATFORM_VERSION;
  root.Meta.Links.Homepage = fmt::format("http://{}/", appDomain);
  root.SkinDomains.push_back(std::move(host));
  root.SignaturePublickey = std::move(publicKeyPem);
  return root;
}

YggdrasilHandler::YggdrasilHandler(const core::SessionService& service, const models::ApiRoot& root)
    : Service(service), rootJson(json::Encode(root)) {}

boost::asio::awaitable<void> YggdrasilHandler::ApiRoot(http::ResponseWriter& w,
                                                       http::Request&) const {
  http::WriteJSON(w, 200, rootJson, true);
  co_return;
}

boost::asio::awaitable<void> YggdrasilHandler::Validate(http::ResponseWriter& w,
                                                        http::Request& r) const {
  auto req = co_await DecodeBody<models::TokenRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  auto valid = co_await Service.Validate(r.Ctx(), req->AccessToken, req->ClientToken);
  if (!valid) {
    if (base::Is(valid.error(), core::ErrInvalidCredentials))
      http::WriteJSON(w, 403, json::Encode(TokenRefusal), true);
    else
      internalError(w, "validate", valid.error());
    co_return;
  }
  w.WriteHeader(204);
}

boost::asio::awaitable<void> YggdrasilHandler::Refresh(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto req = co_await DecodeBody<models::RefreshRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  auto resp = co_await Service.Refresh(r.Ctx(), *req);
  if (!resp) {
    if (base::Is(resp.error(), core::ErrInvalidCredentials))
      http::WriteJSON(w, 403, json::Encode(TokenRefusal), true);
    else
      internalError(w, "refresh", resp.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*resp), true);
}

boost::asio::awaitable<void> YggdrasilHandler::Invalidate(http::ResponseWriter& w,
                                                          http::Request& r) const {
  auto req = co_await DecodeBody<models::TokenRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  auto done = co_await Service.Invalidate(r.Ctx(), req->AccessToken);
  if (!done) {
    internalError(w, "invalidate", done.error());
    co_return;
  }
  w.WriteHeader(204);
}

boost::asio::awaitable<void> YggdrasilHandler::Signout(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto req = co_await DecodeBody<models::SignoutRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  auto done = co_await Service.Signout(r.Ctx(), req->Username, req->Password);
  if (!done) {
    if (base::Is(done.error(), core::ErrInvalidCredentials))
      http::WriteJSON(w, 403, json::Encode(LoginRefusal), true);
    else
      internalError(w, "signout", done.error());
    co_return;
  }
  w.WriteHeader(204);
}

boost::asio::awaitable<void> YggdrasilHandler::HasJoined(http::ResponseWriter& w,
                                                         http::Request& r) const {
  auto params = r.QueryParams();
  std::optional<std::string> username = single(params, "username");
  std::optional<std::string> serverID = single(params, "serverId");
  // An address that is given must be one and match: a game server that asks for the check
  // never has it skipped.
  bool ipGiven = false;
  for (const auto& [k, v] : params) ipGiven = ipGiven || k == "ip";
  std::optional<std::string> ip;
  if (ipGiven) {
    std::optional<std::string> raw = single(params, "ip");
    if (raw) ip = NormalizeIP(*raw);
  }
  if (!username || !serverID || (ipGiven && !ip)) {
    w.WriteHeader(204);
    co_return;
  }
  std::optional<std::string_view> ipView;
  if (ip) ipView = *ip;
  auto profile = co_await Service.HasJoined(r.Ctx(), *username, *serverID, ipView);
  if (!profile) {
    if (base::Is(profile.error(), database::ErrJoinNotFound))
      w.WriteHeader(204);
    else
      internalError(w, "hasJoined", profile.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*profile), true);
}

boost::asio::awaitable<void> YggdrasilHandler::LookupProfiles(http::ResponseWriter& w,
                                                              http::Request& r) const {
  auto body = co_await r.ReadJson();
  std::vector<std::string> names;
  bool valid = body && body->is_array();
  if (valid) {
    for (const auto& v : body->as_array()) {
      if (!v.is_string()) {
        valid = false;
        break;
      }
    }
  }
  if (!valid) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  if (body->as_array().size() > MaxLookupNames) {
    http::WriteError(w, fmt::format("Too many names: at most {}", MaxLookupNames), 400);
    co_return;
  }
  for (const auto& v : body->as_array()) names.emplace_back(v.as_string());
  auto found = co_await Service.LookupProfiles(r.Ctx(), names);
  if (!found) {
    internalError(w, "profile lookup", found.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::EncodeList(*found), true);
}

}  // namespace api
