#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "database/session_repository.h"
#include "database/user_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "models/game_auth.h"
#include "models/user.h"

namespace core {

// A wrong login, password or game token; callers answer it without saying which.
inline const base::Error ErrInvalidCredentials{"invalid credentials"};

// Lifetime of a web access token.
inline constexpr std::chrono::hours WebTokenLifetime{72};

// Logins: the web login that issues web access tokens, and the game-authentication flows.
class AuthService {
 public:
  // `cpu` runs the bcrypt comparisons and token signing, which must never hold an I/O thread.
  // `jwtSecret` keys the web access tokens; empty, login still signs them (with the empty key),
  // and no protected route accepts them. Joins are recorded through `sessions`.
  AuthService(const database::UserRepository& userRepo, const database::SessionRepository& sessions,
              boost::asio::thread_pool& cpu, std::string jwtSecret)
      : UserRepo(userRepo), Sessions(sessions), Cpu(cpu), JWTSecret(std::move(jwtSecret)) {}

  struct WebLogin {
    std::string Token;
    models::User User;  // as stored, with PasswordHash cleared
  };

  // Finds the user by username or e-mail, checks the password with bcrypt and signs an HS256
  // token with the claims exp (now + 72 h), iat, role and user_id under the secret. An
  // unknown login, a wrong password and a stored value that is not a bcrypt hash all give
  // ErrInvalidCredentials. The arguments are referenced until the operation completes.
  boost::asio::awaitable<base::Result<WebLogin>> LoginUser(const base::Context& ctx,
                                                           std::string_view login,
                                                           std::string_view password) const;

  // Game login: the username (exactly; never an e-mail address) and password are checked as
  // above, then a new access token, a random version-4 UUID in canonical form, is stored with
  // the request's client token. The answer names the player's profile (32-digit id and
  // username) and user (canonical id). Wrong credentials give ErrInvalidCredentials; a failure
  // to store the token is returned and nothing counts as logged in.
  boost::asio::awaitable<base::Result<models::AuthenticateResponse>> Authenticate(
      const base::Context& ctx, const models::AuthenticateRequest& req) const;

  // Server join: `accessToken` must have been issued to the player whose UUID `selectedProfile`
  // gives as 32 hexadecimal digits. ErrInvalidCredentials when it was not; "invalid profile UUID
  // format" for a value not 32 bytes long, "failed to parse profile UUID: ..." for one that is
  // not all hexadecimal. A successful join becomes the player's latest join, to `serverID` from
  // `clientIP` (an IP address in text form, none when unknown), which hasJoined finds; then it
  // is written to the plain log. A server id that no hasJoined could ask for (one holding a NUL
  // byte) is not recorded.
  boost::asio::awaitable<base::Result<void>> ValidateJoinRequest(
      const base::Context& ctx, std::string_view accessToken, std::string_view selectedProfile,
      std::string_view serverID, std::optional<std::string_view> clientIP) const;

  const database::UserRepository& UserRepo;
  const database::SessionRepository& Sessions;
  boost::asio::thread_pool& Cpu;
  const std::string JWTSecret;
};

}  // namespace core
