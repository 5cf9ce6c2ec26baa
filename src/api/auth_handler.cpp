/*
 * Carries the web login, the game login and the game join from request body to service call to
 * answer. Each handler decodes the body first and answers a bad one from BodyErrors; later errors
 * go through a table of its own, because the same core error needs a different answer on each
 * endpoint. Both logins pass the client's address to the service and, on failure, call
 * SetLoginRetryAfter before Respond.
 */
#include "api/auth_handler.h"

#include <algorithm>
#include <string>

#include "api/client_address.h"
#include "api/errors.h"
#include "api/request_body.h"
#include "lib/json/encode.h"
#include "models/game_auth.h"

namespace api {

namespace {

const ErrorTable& loginErrors() {
  static const ErrorTable table{
      {
          {core::ErrInvalidCredentials, Answer::Text(401, "Invalid username or password")},
          {core::ErrLoginThrottled, Answer::Text(429, "Too many failed logins, try again later")},
      },
      InternalError().Logged("internal server error during login: {}")};
  return table;
}

// A throttled game login gets the protocol's refusal, which launchers know how to show.
const ErrorTable& authenticateErrors() {
  // The "{}" messages send the error's own text to the client, so the texts of these three errors
  // are part of the answer. Errors not listed go to the log, and the client sees the general 500.
  static const ErrorTable table{
      {
          {core::ErrInvalidCredentials, GameLoginRefusal()},
          {core::ErrLoginThrottled, GameLoginRefusal()},
          {core::ErrUsernameTooLong, Answer::Text(400, "{}")},
          {core::ErrGamePasswordTooLong, Answer::Text(400, "{}")},
          {core::ErrClientTokenTooLong, Answer::Text(400, "{}")},
      },
      InternalError().Logged("internal server error during authentication: {}")};
  return table;
}

// ErrInvalidCredentials here means the token was refused, so it maps to the token refusal and not
// to the login one used above.
const ErrorTable& joinErrors() {
  static const ErrorTable table{{{core::ErrInvalidCredentials, GameTokenRefusal()}},
                                InternalError().Logged("internal server error during join: {}")};
  return table;
}

}  // namespace

// Must run before Respond, which sends the status: a header set later would miss the answer.
// Callers can pass any login error, as others return at once. The wait is raised to at least 1, so
// a remaining time of 0 seconds is sent as "1".
void SetLoginRetryAfter(http::ResponseWriter& w, const core::AuthService& auth,
                        const base::Error& err, std::string_view client, std::string_view login) {
  if (!base::Is(err, core::ErrLoginThrottled)) return;
  auto wait = std::max<long long>(1, auth.LoginRetryAfter(client, login).count());
  w.Header().set("Retry-After", std::to_string(wait));
}

boost::asio::awaitable<void> AuthHandler::Login(http::ResponseWriter& w, http::Request& r) const {
  auto req = co_await DecodeBody<LoginRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  // An unknown address becomes the empty text. The same client and login go to the service and to
  // SetLoginRetryAfter, so the wait is looked up for the pair that was refused.
  const std::string client = ClientIP(r).value_or(std::string());
  auto login = co_await Service.LoginUser(r.Ctx(), req->Login, req->Password, client);
  if (!login) {
    SetLoginRetryAfter(w, Service, login.error(), client, req->Login);
    Respond(w, loginErrors(), login.error());
    co_return;
  }
  LoginResponse resp{std::move(login->Token), std::move(login->User)};
  http::WriteJSON(w, 200, json::Encode(resp), true);
}

boost::asio::awaitable<void> AuthHandler::Authenticate(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto req = co_await DecodeBody<models::AuthenticateRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  const std::string client = ClientIP(r).value_or(std::string());
  auto resp = co_await Service.Authenticate(r.Ctx(), *req, client);
  if (!resp) {
    SetLoginRetryAfter(w, Service, resp.error(), client, req->Username);
    Respond(w, authenticateErrors(), resp.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*resp), true);
}

boost::asio::awaitable<void> AuthHandler::Join(http::ResponseWriter& w, http::Request& r) const {
  auto req = co_await DecodeBody<models::JoinRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  // Unlike the logins, a join keeps an unknown address as nullopt. The view points into clientIP,
  // which has to stay alive and unchanged until the awaited call is done; as a local of this
  // coroutine it does.
  std::optional<std::string> clientIP = ClientIP(r);
  std::optional<std::string_view> clientIPView;
  if (clientIP) clientIPView = *clientIP;
  auto joined = co_await Service.ValidateJoinRequest(
      r.Ctx(), req->AccessToken, req->SelectedProfile, req->ServerID, clientIPView);
  if (!joined) {
    Respond(w, joinErrors(), joined.error());
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace api
