#include "core/auth_service.h"

#include <fmt/format.h>
#include <array>
#include <boost/json/object.hpp>

#include "core/user_service.h"
#include "lib/base/offload.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hex.h"
#include "lib/crypto/jwt.h"
#include "lib/crypto/uuid.h"
#include "lib/log/log.h"

namespace core {

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The web access token for `user`, signed with `secret`.
base::Result<std::string> signWebToken(const models::User& user, std::string_view secret) {
  const std::int64_t exp = unixSeconds(std::chrono::system_clock::now() + WebTokenLifetime);
  const std::int64_t iat = unixSeconds(std::chrono::system_clock::now());
  boost::json::object claims{{"exp", exp}, {"iat", iat}, {"role", user.Role}, {"user_id", user.ID}};
  return crypto::SignHS256(claims, secret);
}

// Whether `password` matches the stored hash. Without a user, or with a stored value that is no
// bcrypt hash, the password is compared with the dummy hash all the same: every refusal costs
// the comparison a real user's costs, so the time of an answer does not tell whether the user
// exists.
bool passwordMatches(const models::User* user, std::string_view password) {
  const std::string& dummy = AuthService::DummyPasswordHash();
  if (user != nullptr && crypto::IsBcryptHash(user->PasswordHash))
    return crypto::BcryptCompare(user->PasswordHash, password).has_value();
  (void)crypto::BcryptCompare(dummy, password);
  return false;
}

}  // namespace

const std::string& AuthService::DummyPasswordHash() {
  static const std::string hash = [] {
    std::array<std::uint8_t, 24> random{};
    if (!crypto::RandomBytes(random)) return std::string();
    auto made = crypto::BcryptHash(crypto::Hex(random), PasswordHashCost);
    return made ? *made : std::string();
  }();
  return hash;
}

boost::asio::awaitable<base::Result<AuthService::WebLogin>> AuthService::LoginUser(
    const base::Context& ctx, std::string_view login, std::string_view password,
    std::string_view client) const {
  // Held until the end: a failure of the name and the address, which only a success gives back.
  auto ticket = Throttle.Admit(client, login);
  if (!ticket) co_return base::Fail(ErrLoginThrottled);
  auto user = co_await UserRepo.GetUserByLogin(ctx, login);
  if (!user && !base::Is(user.error(), database::ErrUserNotFound)) {
    ticket->Succeeded();  // nothing was checked
    co_return base::Fail(user.error());
  }
  const models::User* found = user ? &*user : nullptr;

  // One trip to the CPU pool for both the comparison and the signing.
  struct Outcome {
    bool Matched = false;
    base::Result<std::string> Token;
  };
  auto checkAndSign = [this, found, password]() -> Outcome {
    // A mismatch and a stored value that is no bcrypt hash are alike to the caller.
    if (!passwordMatches(found, password)) return {false, std::string()};
    return {true, signWebToken(*found, JWTSecret)};
  };
  boost::asio::thread_pool& pool = ticket->Suspect() ? SuspectCpu : Cpu;
  Outcome outcome = co_await base::Offload(pool, std::move(checkAndSign));
  if (!outcome.Matched) co_return base::Fail(ErrInvalidCredentials);
  ticket->Succeeded();
  if (!outcome.Token) co_return base::Fail(outcome.Token.error());

  user->PasswordHash.clear();
  co_return WebLogin{std::move(*outcome.Token), std::move(*user)};
}

boost::asio::awaitable<base::Result<models::User>> AuthService::CheckGameCredentials(
    const base::Context& ctx, std::string_view username, std::string_view password,
    std::string_view client) const {
  auto ticket = Throttle.Admit(client, username);
  if (!ticket) co_return base::Fail(ErrLoginThrottled);
  auto user = co_await UserRepo.GetUserByUsername(ctx, username);
  if (!user && !base::Is(user.error(), database::ErrUserNotFound)) {
    ticket->Succeeded();  // nothing was checked
    co_return base::Fail(user.error());
  }
  const models::User* found = user ? &*user : nullptr;
  auto compare = [found, password] { return passwordMatches(found, password); };
  boost::asio::thread_pool& pool = ticket->Suspect() ? SuspectCpu : Cpu;
  bool matched = co_await base::Offload(pool, compare);
  if (!matched) co_return base::Fail(ErrInvalidCredentials);
  // Whatever the caller does next, the credentials were right.
  ticket->Succeeded();
  co_return std::move(*user);
}

boost::asio::awaitable<base::Result<models::AuthenticateResponse>> AuthService::Authenticate(
    const base::Context& ctx, const models::AuthenticateRequest& req,
    std::string_view client) const {
  if (req.Username.size() > MaxGameLoginFieldBytes) co_return base::Fail(ErrUsernameTooLong);
  if (req.Password.size() > MaxGameLoginFieldBytes) co_return base::Fail(ErrGamePasswordTooLong);
  if (req.ClientToken.size() > MaxGameLoginFieldBytes) co_return base::Fail(ErrClientTokenTooLong);

  auto user = co_await CheckGameCredentials(ctx, req.Username, req.Password, client);
  if (!user) co_return base::Fail(user.error());

  auto token = crypto::NewUuidV4();
  if (!token) co_return base::Fail(token.error());
  std::string accessToken = token->String();
  if (auto stored =
          co_await UserRepo.CreateAccessToken(ctx, user->ID, accessToken, req.ClientToken);
      !stored)
    co_return base::Fail(stored.error());

  models::ProfileInfo profile{user->UUID.Hex32(), user->Username};
  models::AuthenticateResponse resp;
  resp.AccessToken = std::move(accessToken);
  resp.ClientToken = req.ClientToken;
  resp.AvailableProfiles = {profile};
  resp.SelectedProfile = std::move(profile);
  resp.User = models::UserProperty{user->UUID.String(), {}};
  co_return resp;
}

boost::asio::awaitable<base::Result<void>> AuthService::ValidateJoinRequest(
    const base::Context& ctx, std::string_view accessToken, std::string_view selectedProfile,
    std::string_view serverID, std::optional<std::string_view> clientIP) const {
  if (selectedProfile.size() != 32) co_return base::Fail("invalid profile UUID format");
  // Only the 32-digit form is accepted: the hyphens go in at fixed places before parsing.
  std::string hyphenated = fmt::format("{}-{}-{}-{}-{}", selectedProfile.substr(0, 8),
                                       selectedProfile.substr(8, 4), selectedProfile.substr(12, 4),
                                       selectedProfile.substr(16, 4), selectedProfile.substr(20));
  auto uuid = base::Uuid::Parse(hyphenated);
  if (!uuid) co_return base::Fail(base::Wrap("failed to parse profile UUID", uuid.error()));

  if (auto valid = co_await UserRepo.ValidateAccessToken(ctx, accessToken, *uuid); !valid) {
    if (base::Is(valid.error(), database::ErrTokenNotFound))
      co_return base::Fail(ErrInvalidCredentials);
    co_return base::Fail(valid.error());
  }
  // PostgreSQL text holds no NUL byte, and hasJoined never asks for such an id.
  if (serverID.find('\0') == std::string_view::npos) {
    if (auto recorded = co_await Sessions.RecordJoin(ctx, *uuid, serverID, clientIP); !recorded)
      co_return base::Fail(recorded.error());
  }
  logging::Printf("User {} successfully joined server with serverId {}", uuid->String(), serverID);
  co_return base::Result<void>{};
}

}  // namespace core
