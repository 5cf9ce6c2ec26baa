#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/login_throttle.h"
#include "database/session_repository.h"
#include "database/user_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "models/game_auth.h"
#include "models/user.h"

namespace core {

// A wrong login, password or game token; callers answer it without saying which.
inline const base::Error ErrInvalidCredentials{"invalid credentials"};

// Game login refuses longer values before looking anything up (400): launchers send a UUID as the
// client token, usernames have at most 16 characters, passwords at most 72 bytes.
inline constexpr std::size_t MaxGameLoginFieldBytes = 256;
inline const base::Error ErrUsernameTooLong{"username is too long (at most 256 bytes)"};
inline const base::Error ErrGamePasswordTooLong{"password is too long (at most 256 bytes)"};
inline const base::Error ErrClientTokenTooLong{"clientToken is too long (at most 256 bytes)"};

// Lifetime of a web access token.
inline constexpr std::chrono::hours WebTokenLifetime{72};

// Logins: the web login that issues web access tokens, and the game-authentication flows.
class AuthService {
 public:
  // `cpu` runs the bcrypt comparisons and token signing, which must never hold an I/O thread;
  // `suspectCpu` those of the attempts the throttle finds suspect (LoginThrottle::Ticket).
  // `jwtSecret` keys the web access tokens; empty, login still signs them (with the empty key),
  // and no protected route accepts them. Joins are recorded through `sessions`. `throttle`
  // counts the failed logins of every route that checks a password.
  AuthService(const database::UserRepository& userRepo, const database::SessionRepository& sessions,
              boost::asio::thread_pool& cpu, boost::asio::thread_pool& suspectCpu,
              std::string jwtSecret, LoginThrottle& throttle)
      : UserRepo(userRepo),
        Sessions(sessions),
        Cpu(cpu),
        SuspectCpu(suspectCpu),
        JWTSecret(std::move(jwtSecret)),
        Throttle(throttle) {}

  struct WebLogin {
    std::string Token;
    models::User User;  // as stored, with PasswordHash cleared
  };

  // Finds the user by username or e-mail, checks the password with bcrypt and signs an HS256
  // token with the claims exp (now + 72 h), iat, role and user_id under the secret. An
  // unknown login, a wrong password and a stored value that is not a bcrypt hash all give
  // ErrInvalidCredentials, after the same bcrypt work (an unknown user's password is compared
  // with a hash of the same cost), and count as failures of `login` and of `client` (the
  // client's address; empty when unknown). ErrLoginThrottled when either has no failure left:
  // nothing is looked up then. The arguments are referenced until the operation completes.
  boost::asio::awaitable<base::Result<WebLogin>> LoginUser(const base::Context& ctx,
                                                           std::string_view login,
                                                           std::string_view password,
                                                           std::string_view client = {}) const;

  // Game login: the username (exactly; never an e-mail address) and password are checked as
  // above, then a new access token, a random version-4 UUID in canonical form, is stored with
  // the request's client token. The answer names the player's profile (32-digit id and
  // username) and user (canonical id). First ErrUsernameTooLong, ErrGamePasswordTooLong or
  // ErrClientTokenTooLong for a field over MaxGameLoginFieldBytes; then as for the web login,
  // ErrLoginThrottled and ErrInvalidCredentials; a failure to store the token is returned and
  // nothing counts as logged in.
  boost::asio::awaitable<base::Result<models::AuthenticateResponse>> Authenticate(
      const base::Context& ctx, const models::AuthenticateRequest& req,
      std::string_view client = {}) const;

  // The check of game login and sign-out: the user of `username` (exactly), when `password` is
  // theirs. As for the web login, ErrInvalidCredentials after the same bcrypt work for an
  // unknown user, ErrLoginThrottled, failures counted for `username` and `client`. The
  // arguments are referenced until the operation completes.
  boost::asio::awaitable<base::Result<models::User>> CheckGameCredentials(
      const base::Context& ctx, std::string_view username, std::string_view password,
      std::string_view client) const;

  // How long until a login of `login` from `client` is admitted again, for Retry-After.
  std::chrono::seconds LoginRetryAfter(std::string_view client, std::string_view login) const {
    return Throttle.Wait(client, login);
  }

  // The hash that the password of an unknown user is compared with: of a random password, at
  // the cost of new hashes, made at the first login of the process (whatever its user).
  static const std::string& DummyPasswordHash();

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
  boost::asio::thread_pool& SuspectCpu;
  const std::string JWTSecret;
  LoginThrottle& Throttle;
};

}  // namespace core
