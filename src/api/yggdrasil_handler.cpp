/*
 * Answers the game side's session requests: token validation, refresh and invalidation, sign-out,
 * join checks and name lookups, plus a root document that describes the server. A handler reads
 * its input from the JSON body or the query string, refuses what it cannot use, and only then
 * awaits the session service. A failure goes through the error table for that operation, which
 * separates refusals meant for the client from server failures that are logged and answered with a
 * general 500.
 */
#include "api/yggdrasil_handler.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "api/auth_handler.h"
#include "api/client_address.h"
#include "api/errors.h"
#include "api/request_body.h"
#include "core/auth_service.h"
#include "lib/json/encode.h"

#ifndef PLATFORM_VERSION
#error "PLATFORM_VERSION must name the project's version"
#endif

namespace api {

namespace {

// The host of "host", "host:port" or "[v6]:port", without the port.
std::string hostOf(std::string_view domain) {
  // A bracketed address keeps its brackets and is cut after them, because its own colons would
  // otherwise be taken for the start of a port: "[v6]:8080" gives "[v6]". Without a closing
  // bracket the text is returned whole.
  if (domain.starts_with('[')) {
    std::size_t end = domain.find(']');
    if (end != std::string_view::npos) return std::string(domain.substr(0, end + 1));
    return std::string(domain);
  }
  // Without a colon, find returns npos and substr keeps everything, so "host:8080" and "host" both
  // give "host".
  return std::string(domain.substr(0, domain.find(':')));
}

// A token check's refusal, or a failure of the database.
const ErrorTable& validateErrors() {
  static const ErrorTable table{
      {{core::ErrInvalidCredentials, GameTokenRefusal()}},
      InternalError().Logged("internal server error during validate: {}")};
  return table;
}

const ErrorTable& refreshErrors() {
  static const ErrorTable table{{{core::ErrInvalidCredentials, GameTokenRefusal()}},
                                InternalError().Logged("internal server error during refresh: {}")};
  return table;
}

// An unknown token is no refusal: it is gone either way.
const ErrorTable& invalidateErrors() {
  static const ErrorTable table{
      {}, InternalError().Logged("internal server error during invalidate: {}")};
  return table;
}

// A throttled sign-out gets the login refusal, as a throttled game login does.
const ErrorTable& signoutErrors() {
  // Both rows share one answer, so its status and text do not show whether the password or the
  // throttle stopped the request.
  static const ErrorTable table{{
                                    {core::ErrInvalidCredentials, GameLoginRefusal()},
                                    {core::ErrLoginThrottled, GameLoginRefusal()},
                                },
                                InternalError().Logged("internal server error during signout: {}")};
  return table;
}

// No recent join is the answer a game server expects for a player it must not admit.
const ErrorTable& hasJoinedErrors() {
  static const ErrorTable table{
      {{database::ErrJoinNotFound, Answer::Status(204)}},
      InternalError().Logged("internal server error during hasJoined: {}")};
  return table;
}

// The lookup's body is a JSON array of strings, of at most MaxLookupNames.
const base::Error ErrNotNames{"not an array of names"};
// The text is built from the limit itself, so the two cannot drift apart. The client sees it
// through the "{}" in namesErrors.
const base::Error ErrTooManyNames{fmt::format("Too many names: at most {}", MaxLookupNames)};

const ErrorTable& namesErrors() {
  // ErrNotNames has no row and falls to the default, the same answer BodyErrors gives for a body
  // that cannot be read as JSON.
  static const ErrorTable table{{{ErrTooManyNames, Answer::Text(400, "{}")}},
                                Answer::Text(400, "Invalid request body")};
  return table;
}

const ErrorTable& lookupErrors() {
  static const ErrorTable table{
      {}, InternalError().Logged("internal server error during profile lookup: {}")};
  return table;
}

// Checks the types before the size, so an overlong array that also holds a number is refused as
// malformed, not as too long. Order and duplicates are kept.
base::Result<std::vector<std::string>> namesOf(const boost::json::value& body) {
  if (!body.is_array()) return base::Fail(ErrNotNames);
  const auto& list = body.as_array();
  for (const auto& v : list)
    if (!v.is_string()) return base::Fail(ErrNotNames);
  // The limit is inclusive: exactly MaxLookupNames names pass. It is tested before any name is
  // copied.
  if (list.size() > MaxLookupNames) return base::Fail(ErrTooManyNames);
  std::vector<std::string> names;
  names.reserve(list.size());
  // as_string needs a string value, which the first loop has established for each element.
  for (const auto& v : list) names.emplace_back(v.as_string());
  return names;
}

// The one value of query parameter `key`; none when it is missing, empty or given more than once.
std::optional<std::string> single(const std::vector<std::pair<std::string, std::string>>& params,
                                  std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : params) {
    if (k != key) continue;
    // A second occurrence ends the search even when both values are equal, so neither the first
    // nor the last one wins.
    if (found) return std::nullopt;
    found = v;
  }
  // Tested after the loop so that an empty value still counts as an occurrence: "k=&k=a" is a
  // repeated key and gives nothing, not "a".
  if (found && found->empty()) return std::nullopt;
  return found;
}

}  // namespace

// The host without its port serves as the skin domain, and as the server name when platformName is
// empty. The homepage is built from appDomain as given, so a port stays in it.
models::ApiRoot NewApiRoot(std::string_view platformName, std::string_view appDomain,
                           std::string publicKeyPem) {
  models::ApiRoot root;
  std::string host = hostOf(appDomain);
  root.Meta.ServerName = platformName.empty() ? host : std::string(platformName);
  root.Meta.ImplementationName = "platform-backend";
  root.Meta.ImplementationVersion = PLATFORM_VERSION;
  root.Meta.Links.Homepage = fmt::format("http://{}/", appDomain);
  // The host is moved away here, so the server name above must have taken its copy first.
  root.SkinDomains.push_back(std::move(host));
  root.SignaturePublickey = std::move(publicKeyPem);
  return root;
}

// The root is encoded once, here; changes made to it afterwards do not show in the answers.
YggdrasilHandler::YggdrasilHandler(const core::SessionService& service, const models::ApiRoot& root)
    : Service(service), rootJson(json::Encode(root)) {}

boost::asio::awaitable<void> YggdrasilHandler::ApiRoot(http::ResponseWriter& w,
                                                       http::Request&) const {
  http::WriteJSON(w, 200, rootJson, true);
  // Nothing is awaited in this handler, so this statement is what makes the function a coroutine.
  co_return;
}

boost::asio::awaitable<void> YggdrasilHandler::Validate(http::ResponseWriter& w,
                                                        http::Request& r) const {
  auto req = co_await DecodeBody<models::TokenRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  auto valid = co_await Service.Validate(r.Ctx(), req->AccessToken, req->ClientToken);
  if (!valid) {
    Respond(w, validateErrors(), valid.error());
    co_return;
  }
  w.WriteHeader(204);
}

boost::asio::awaitable<void> YggdrasilHandler::Refresh(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto req = co_await DecodeBody<models::RefreshRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  auto resp = co_await Service.Refresh(r.Ctx(), *req);
  if (!resp) {
    Respond(w, refreshErrors(), resp.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*resp), true);
}

boost::asio::awaitable<void> YggdrasilHandler::Invalidate(http::ResponseWriter& w,
                                                          http::Request& r) const {
  auto req = co_await DecodeBody<models::TokenRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  // Only the access token is passed on; unlike in Validate, the client token plays no part.
  auto done = co_await Service.Invalidate(r.Ctx(), req->AccessToken);
  if (!done) {
    Respond(w, invalidateErrors(), done.error());
    co_return;
  }
  w.WriteHeader(204);
}

boost::asio::awaitable<void> YggdrasilHandler::Signout(http::ResponseWriter& w,
                                                       http::Request& r) const {
  auto req = co_await DecodeBody<models::SignoutRequest>(r);
  if (!req) {
    Respond(w, BodyErrors(), req.error());
    co_return;
  }
  // When no client address can be determined, the empty string takes its place for both the
  // sign-out and the retry step below.
  const std::string client = ClientIP(r).value_or(std::string());
  auto done = co_await Service.Signout(r.Ctx(), req->Username, req->Password, client);
  if (!done) {
    // Has to run before Respond, since a header can no longer be added once the answer is written.
    // It gets the same client and username as the sign-out attempt.
    SetLoginRetryAfter(w, Service.Auth, done.error(), client, req->Username);
    Respond(w, signoutErrors(), done.error());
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
  // Looks for the key alone, because single returns nothing for a missing ip as well as for an
  // empty or repeated one, and only the missing one may go on without an address.
  for (const auto& [k, v] : params) ipGiven = ipGiven || k == "ip";
  std::optional<std::string> ip;
  if (ipGiven) {
    std::optional<std::string> raw = single(params, "ip");
    if (raw) ip = NormalizeIP(*raw);
  }
  // Unusable parameters get the same 204 as a join that was not found, without asking the service.
  // A request with "ip=" ends here, while one with no ip at all goes on.
  if (!username || !serverID || (ipGiven && !ip)) {
    w.WriteHeader(204);
    co_return;
  }
  std::optional<std::string_view> ipView;
  // The view points into ip, which lives in the coroutine's frame; ip must stay unchanged until
  // the awaited call has finished.
  if (ip) ipView = *ip;
  auto profile = co_await Service.HasJoined(r.Ctx(), *username, *serverID, ipView);
  if (!profile) {
    Respond(w, hasJoinedErrors(), profile.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::Encode(*profile), true);
}

boost::asio::awaitable<void> YggdrasilHandler::LookupProfiles(http::ResponseWriter& w,
                                                              http::Request& r) const {
  // Reads the raw JSON value instead of using DecodeBody, so that namesOf can tell a list that is
  // too long from one of the wrong shape.
  auto body = co_await r.ReadJson();
  if (!body) {
    Respond(w, BodyErrors(), body.error());
    co_return;
  }
  auto names = namesOf(*body);
  if (!names) {
    Respond(w, namesErrors(), names.error());
    co_return;
  }
  // An empty array passes namesOf, so the service has to expect an empty list of names.
  auto found = co_await Service.LookupProfiles(r.Ctx(), *names);
  if (!found) {
    Respond(w, lookupErrors(), found.error());
    co_return;
  }
  http::WriteJSON(w, 200, json::EncodeList(*found), true);
}

}  // namespace api
