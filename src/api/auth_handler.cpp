#include "api/auth_handler.h"

#include "api/client_address.h"
#include "api/game_refusals.h"
#include "api/request_body.h"
#include "lib/json/encode.h"
#include "lib/log/log.h"
#include "models/game_auth.h"

namespace api {

boost::asio::awaitable<void> AuthHandler::Login(http::ResponseWriter& w, http::Request& r) const {
  auto req = co_await DecodeBody<LoginRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  auto login = co_await Service.LoginUser(r.Ctx(), req->Login, req->Password);
  if (!login) {
    if (base::Is(login.error(), core::ErrInvalidCredentials)) {
      http::WriteError(w, "Invalid username or password", 401);
    } else {
      logging::Printf("internal server error during login: {}", login.error());
      http::WriteError(w, "Internal server error", 500);
    }
    co_return;
  }
  LoginResponse resp{std::move(login->Token), std::move(login->User)};
  http::WriteJSON(w, 200, json::Encode(resp), true);
}

boost::asio::awaitable<void> AuthHandler::Authenticate(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto req = co_await DecodeBody<models::AuthenticateRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  auto resp = co_await Service.Authenticate(r.Ctx(), *req);
  if (!resp) {
    if (base::Is(resp.error(), core::ErrInvalidCredentials)) {
      http::WriteJSON(w, 403, json::Encode(LoginRefusal), true);
    } else {
      logging::Printf("internal server error during authentication: {}", resp.error());
      http::WriteError(w, "Internal server error", 500);
    }
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*resp), true);
}

boost::asio::awaitable<void> AuthHandler::Join(http::ResponseWriter& w, http::Request& r) const {
  auto req = co_await DecodeBody<models::JoinRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  std::optional<std::string> clientIP = ClientIP(r);
  std::optional<std::string_view> clientIPView;
  if (clientIP) clientIPView = *clientIP;
  auto joined = co_await Service.ValidateJoinRequest(
      r.Ctx(), req->AccessToken, req->SelectedProfile, req->ServerID, clientIPView);
  if (!joined) {
    if (base::Is(joined.error(), core::ErrInvalidCredentials)) {
      http::WriteJSON(w, 403, json::Encode(TokenRefusal), true);
    } else {
      logging::Printf("internal server error during join: {}", joined.error());
      http::WriteError(w, "Internal server error", 500);
    }
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace api
