#include "api/user_handler.h"

#include "api/claims.h"
#include "api/middleware.h"
#include "api/request_body.h"
#include "database/user_repository.h"
#include "lib/json/encode.h"
#include "lib/log/log.h"
#include "models/user.h"

namespace api {

boost::asio::awaitable<void> UserHandler::Register(http::ResponseWriter& w,
                                                   http::Request& r) const {
  auto req = co_await DecodeBody<RegisterRequest>(r);
  if (!req) {
    http::WriteError(w, "Invalid request body", 400);
    co_return;
  }
  logging::Printf("[Handler] Received registration request for username: '{}', email: '{}'",
                  req->Username, req->Email);

  auto result = co_await Service.RegisterNewUser(r.Ctx(), req->Username, req->Email, req->Password);
  if (!result) {
    const base::Error& err = result.error();
    logging::Printf("[Handler] Service returned error: {}", err);
    if (base::Is(err, database::ErrUserExists)) {
      http::WriteError(w, err.Text(), 409);
    } else if (base::Is(err, core::ErrInvalidUsername) || base::Is(err, core::ErrInvalidEmail) ||
               base::Is(err, core::ErrPasswordTooShort)) {
      http::WriteError(w, err.Text(), 400);
    } else {
      http::WriteError(w, "Internal server error", 500);
    }
    co_return;
  }
  logging::Printf("[Handler] User '{}' registered successfully.", req->Username);
  w.WriteHeader(201);
}

boost::asio::awaitable<void> UserHandler::GetMe(http::ResponseWriter& w, http::Request& r) const {
  const Claims* claims = ClaimsFromContext(r);
  if (claims == nullptr) {
    http::WriteError(w, "Could not get claims from context", 500);
    co_return;
  }
  auto id = UserIDClaim(*claims);
  if (!id) {
    logging::Printf("[Handler] Invalid user_id type in claims: {}", ClaimKind(*claims, "user_id"));
    http::WriteError(w, "Invalid token claims", 401);
    co_return;
  }
  auto user = co_await Service.Repo.GetUserByID(r.Ctx(), *id);
  if (!user) {
    logging::Printf("[Handler] Failed to get user by ID: {}", user.error());
    http::WriteError(w, "User not found", 404);
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*user), true);
}

}  // namespace api
