#include "api/auth_handler.h"

#include "api/request_body.h"
#include "lib/json/encode.h"
#include "lib/log/log.h"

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

}  // namespace api
