/*
 * Turns registration and current-account requests into calls on the user service, and each result
 * back into an HTTP answer. Both handlers are coroutines that stop at the first failure and pass
 * it to an error table or a fixed answer, so a request gets one answer. The tables pair known
 * errors with a status and leave the rest to a default.
 */
#include "api/user_handler.h"

#include "api/claims.h"
#include "api/errors.h"
#include "api/middleware.h"
#include "api/request_body.h"
#include "database/user_repository.h"
#include "lib/json/encode.h"
#include "lib/log/log.h"
#include "models/user.h"

namespace api {

namespace {

// Every failure is logged before its answer.
const ErrorTable& registerErrors() {
  // Takes the answer by value so that it can be moved into Logged, which gives each row and the
  // default the same log line.
  auto logged = [](Answer a) {
    return std::move(a).Logged("[Handler] Service returned error: {}");
  };
  // A "{}" body sends the error's own text to the client. An error without a row gets the general
  // 500, so its text reaches the log but not the client.
  static const ErrorTable table{{
                                    {database::ErrUserExists, logged(Answer::Text(409, "{}"))},
                                    {core::ErrInvalidUsername, logged(Answer::Text(400, "{}"))},
                                    {core::ErrInvalidEmail, logged(Answer::Text(400, "{}"))},
                                    {core::ErrPasswordTooShort, logged(Answer::Text(400, "{}"))},
                                    {core::ErrPasswordTooLong, logged(Answer::Text(400, "{}"))},
                                    {core::ErrPasswordHasNul, logged(Answer::Text(400, "{}"))},
                                },
                                logged(InternalError())};
  return table;
}

// Logged with the kind of the claim's value.
const Answer& badUserIDClaim() {
  static const Answer answer = Answer::Text(401, "Invalid token claims")
                                   .Logged("[Handler] Invalid user_id type in claims: {}");
  return answer;
}

const ErrorTable& getMeErrors() {
  // With no rows, every error takes the default: a failed lookup answers 404 just as an unknown
  // user does, and only the log tells them apart.
  static const ErrorTable table{
      {}, Answer::Text(404, "User not found").Logged("[Handler] Failed to get user by ID: {}")};
  return table;
}

}  // namespace

boost::asio::awaitable<void> UserHandler::Register(http::ResponseWriter& w,
                                                   http::Request& r) const {
  auto req = co_await DecodeBody<RegisterRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  // Logged before the service has checked anything, so refused registrations leave this line too.
  // The password is kept out of it.
  logging::Printf("[Handler] Received registration request for username: '{}', email: '{}'",
                  req->Username, req->Email);

  auto result = co_await Service.RegisterNewUser(r.Ctx(), req->Username, req->Email, req->Password);
  if (!result) {
    Respond(w, registerErrors(), result.error());
    co_return;
  }
  logging::Printf("[Handler] User '{}' registered successfully.", req->Username);
  w.WriteHeader(201);
}

boost::asio::awaitable<void> UserHandler::GetMe(http::ResponseWriter& w, http::Request& r) const {
  // The pointer is null when the request carries no claims, which has to be ruled out before it is
  // dereferenced below.
  const Claims* claims = ClaimsFromContext(r);
  if (claims == nullptr) {
    Respond(w, NoClaims());
    co_return;
  }
  auto id = UserIDClaim(*claims);
  if (!id) {
    // The log gets the kind of value found in the claim, not the value itself.
    Respond(w, badUserIDClaim(), std::string(ClaimKind(*claims, "user_id")));
    co_return;
  }
  auto user = co_await Service.GetUser(r.Ctx(), *id);
  if (!user) {
    Respond(w, getMeErrors(), user.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*user), true);
}

}  // namespace api
