#include "core/auth_service.h"

#include <boost/json/object.hpp>
#include <cstdlib>

#include "lib/base/offload.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/jwt.h"

namespace core {

namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The web access token for `user`, signed with the secret as it is now.
base::Result<std::string> signWebToken(const models::User& user) {
  const std::int64_t exp = unixSeconds(std::chrono::system_clock::now() + WebTokenLifetime);
  const std::int64_t iat = unixSeconds(std::chrono::system_clock::now());
  boost::json::object claims{
      {"exp", exp}, {"iat", iat}, {"role", user.Role}, {"user_id", user.ID}};
  return crypto::SignHS256(claims, JWTSecret());
}

}  // namespace

std::string JWTSecret() {
  const char* v = std::getenv(JWTSecretVariable);
  return v == nullptr ? std::string() : std::string(v);
}

boost::asio::awaitable<base::Result<AuthService::WebLogin>> AuthService::LoginUser(
    const base::Context& ctx, std::string_view login, std::string_view password) const {
  auto user = co_await UserRepo.GetUserByLogin(ctx, login);
  if (!user) {
    if (base::Is(user.error(), database::ErrUserNotFound))
      co_return base::Fail(ErrInvalidCredentials);
    co_return base::Fail(user.error());
  }

  // One trip to the CPU pool for both the comparison and the signing.
  struct Outcome {
    bool Matched = false;
    base::Result<std::string> Token;
  };
  Outcome outcome = co_await base::Offload(Cpu, [&user, password]() -> Outcome {
    // A mismatch and a stored value that is no bcrypt hash are alike to the caller.
    if (!crypto::BcryptCompare(user->PasswordHash, password)) return {false, std::string()};
    return {true, signWebToken(*user)};
  });
  if (!outcome.Matched) co_return base::Fail(ErrInvalidCredentials);
  if (!outcome.Token) co_return base::Fail(outcome.Token.error());

  user->PasswordHash.clear();
  co_return WebLogin{std::move(*outcome.Token), std::move(*user)};
}

}  // namespace core
