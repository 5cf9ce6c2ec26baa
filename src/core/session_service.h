#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth_service.h"
#include "core/profile_service.h"
#include "database/session_repository.h"
#include "database/user_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "models/game_auth.h"
#include "models/session.h"

namespace core {

// How often expired joins are swept from the database.
inline constexpr std::chrono::seconds JoinSweepInterval{30};

// The game protocol after login: the game servers' check of a join (hasJoined), the launchers'
// token lifecycle (validate, refresh, invalidate, signout) and the lookup of players by name.
// Tokens that game login issued stay valid until refreshed, invalidated or signed out; such a
// token is gone from the database, so join refuses it too. A wrong or unknown token, and wrong
// sign-out credentials, give ErrInvalidCredentials; database failures are returned unchanged.
class SessionService {
 public:
  // `auth` checks the credentials of sign-out, as game login does (and throttles them with it).
  SessionService(const database::UserRepository& userRepo,
                 const database::SessionRepository& sessions, const ProfileService& profiles,
                 const AuthService& auth)
      : UserRepo(userRepo), Sessions(sessions), Profiles(profiles), Auth(auth) {}

  // Success when the token is valid and, unless `clientToken` is empty, stored with it.
  boost::asio::awaitable<base::Result<void>> Validate(const base::Context& ctx,
                                                      std::string_view accessToken,
                                                      std::string_view clientToken) const;

  // A new token for the player of a valid one (checked as Validate does), with the same client
  // token; the old one stops working. `user` only when the request asks for it.
  boost::asio::awaitable<base::Result<models::RefreshResponse>> Refresh(
      const base::Context& ctx, const models::RefreshRequest& req) const;

  // The token stops working, whether or not it was valid.
  boost::asio::awaitable<base::Result<void>> Invalidate(const base::Context& ctx,
                                                        std::string_view accessToken) const;

  // With the player's username and password (checked as game login checks them, failures
  // counted for `username` and `client`, the client's address; ErrLoginThrottled as there),
  // every token of the player stops working.
  boost::asio::awaitable<base::Result<void>> Signout(const base::Context& ctx,
                                                     std::string_view username,
                                                     std::string_view password,
                                                     std::string_view client = {}) const;

  // The signed profile of the player named `username` when their latest join was to `serverID`
  // within the last 30 seconds and, when `clientIP` is given, from that address (normalized, see
  // api::NormalizeIP). database::ErrJoinNotFound otherwise.
  boost::asio::awaitable<base::Result<models::SessionProfileResponse>> HasJoined(
      const base::Context& ctx, std::string_view username, std::string_view serverID,
      std::optional<std::string_view> clientIP) const;

  // The players of the given names that exist, each once: 32-digit id and name.
  boost::asio::awaitable<base::Result<std::vector<models::ProfileInfo>>> LookupProfiles(
      const base::Context& ctx, std::span<const std::string> names) const;

  // Removes expired joins every `interval` until `ctx` is cancelled; a failed sweep is logged and
  // the next one tries again. Runs on a strand.
  boost::asio::awaitable<void> SweepJoins(
      base::Context ctx, std::chrono::steady_clock::duration interval = JoinSweepInterval) const;

  const database::UserRepository& UserRepo;
  const database::SessionRepository& Sessions;
  const ProfileService& Profiles;
  const AuthService& Auth;
};

}  // namespace core
