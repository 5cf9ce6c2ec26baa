#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/uuid.h"
#include "lib/pg/pool.h"
#include "models/user.h"

namespace database {

// hasJoined found no join of that player to that server within the window.
inline const base::Error ErrJoinNotFound{"no recent join of that player to that server"};

// What a refresh leaves: the player the token belongs to and the client token kept with it.
struct RefreshedToken {
  models::User User;  // UUID and Username
  std::string ClientToken;
};

// The game protocol's state beyond login: the players' latest server joins (session_joins), the
// lifecycle of the game access tokens that game login stores (access_tokens), and the reads of
// users and profiles that game servers make by name. Stateless apart from the pool; every
// operation takes the caller's context first and passes failures up unchanged except the named
// errors. Text arguments are referenced until the operation completes.
class SessionRepository {
 public:
  explicit SessionRepository(pg::Pool& db) : DB(db) {}

  // Makes `serverID`, from `clientIP` (an address PostgreSQL's inet reads; none when it is not
  // known), the latest join of the player `player`, replacing an older one; the time is the
  // database's.
  boost::asio::awaitable<base::Result<void>> RecordJoin(
      const base::Context& ctx, const base::Uuid& player, std::string_view serverID,
      std::optional<std::string_view> clientIP) const;

  // The player named `username` (exactly) whose latest join was to `serverID` within the last 30
  // seconds, from `clientIP` when one is given: the user's UUID and Username and the profile's
  // SkinHash, CapeHash and SkinModel. ErrJoinNotFound otherwise.
  boost::asio::awaitable<base::Result<std::pair<models::User, models::Profile>>> FindRecentJoin(
      const base::Context& ctx, std::string_view username, std::string_view serverID,
      std::optional<std::string_view> clientIP) const;

  // Removes the joins that hasJoined can no longer see; returns how many.
  boost::asio::awaitable<base::Result<std::int64_t>> DeleteExpiredJoins(
      const base::Context& ctx) const;

  // Success when `accessToken` is stored, with `clientToken` unless that is empty; else
  // ErrTokenNotFound.
  boost::asio::awaitable<base::Result<void>> ValidateToken(const base::Context& ctx,
                                                           std::string_view accessToken,
                                                           std::string_view clientToken) const;

  // In one statement: the stored `accessToken` (with `clientToken` unless that is empty) is
  // replaced by `newToken`, which keeps its player and client token. ErrTokenNotFound when there
  // is no such token, which also leaves the token alone; of two refreshes of one token at once,
  // the second finds none.
  boost::asio::awaitable<base::Result<RefreshedToken>> RefreshToken(
      const base::Context& ctx, std::string_view accessToken, std::string_view clientToken,
      std::string_view newToken) const;

  // Removes the token, if it is stored.
  boost::asio::awaitable<base::Result<void>> DeleteToken(const base::Context& ctx,
                                                         std::string_view accessToken) const;

  // Removes every token of the user; returns how many there were.
  boost::asio::awaitable<base::Result<std::int64_t>> DeleteUserTokens(const base::Context& ctx,
                                                                      std::int64_t userID) const;

  // The players named in `names`, each once, in id order: UUID and Username. A name matches its
  // user exactly, or else without regard to letter case when only one user matches it so.
  boost::asio::awaitable<base::Result<std::vector<models::User>>> GetUsersByNames(
      const base::Context& ctx, std::span<const std::string> names) const;

  pg::Pool& DB;
};

}  // namespace database
