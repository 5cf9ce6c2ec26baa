#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/uuid.h"
#include "lib/pg/pool.h"
#include "models/user.h"

namespace database {

inline const base::Error ErrUserNotFound{"user not found"};
inline const base::Error ErrUserExists{"user with this username or email already exists"};
inline const base::Error ErrTokenNotFound{"access token not found or invalid"};

// The only component that touches the users, profiles and access_tokens tables. Stateless apart
// from the pool; every operation takes the caller's context first and passes failures up
// unchanged except the three named errors above. Text arguments are referenced until the
// operation completes (co_await it in the same expression).
class UserRepository {
 public:
  explicit UserRepository(pg::Pool& db) : DB(db) {}

  // Stores the user row (UUID, Username, Email, PasswordHash, Role) and an empty profile row in
  // one transaction; a taken username or e-mail gives ErrUserExists, also when a registration
  // running at the same time took it after this one's check. The new id is not written back into
  // `user`. Writes its progress to the plain log.
  boost::asio::awaitable<base::Result<void>> CreateUserTx(const base::Context& ctx,
                                                          const models::User& user) const;

  // ID, UUID, Username, Email, PasswordHash, Role; the timestamps stay empty.
  boost::asio::awaitable<base::Result<models::User>> GetUserByUsername(
      const base::Context& ctx, std::string_view username) const;

  boost::asio::awaitable<base::Result<void>> CreateAccessToken(const base::Context& ctx,
                                                               std::int64_t userID,
                                                               std::string_view accessToken,
                                                               std::string_view clientToken) const;

  // The user's ID and Username (UUID set to `uuid`) and the profile's SkinHash and CapeHash
  // (empty for NULL). A user without a profile row counts as not found.
  boost::asio::awaitable<base::Result<std::pair<models::User, models::Profile>>> GetProfileByUUID(
      const base::Context& ctx, const base::Uuid& uuid) const;

  // Success when `accessToken` was issued to the player `uuid`, else ErrTokenNotFound.
  boost::asio::awaitable<base::Result<void>> ValidateAccessToken(const base::Context& ctx,
                                                                 std::string_view accessToken,
                                                                 const base::Uuid& uuid) const;

  boost::asio::awaitable<base::Result<void>> UpdateSkinHash(const base::Context& ctx,
                                                            std::int64_t userID,
                                                            std::string_view skinHash) const;

  // The skin and its model ("slim", or empty for the classic one) in one transaction: the
  // hash as UpdateSkinHash writes it, so a profile is never read with the one but not the other.
  boost::asio::awaitable<base::Result<void>> UpdateSkinTx(const base::Context& ctx,
                                                          std::int64_t userID,
                                                          std::string_view skinHash,
                                                          std::string_view skinModel) const;

  // The profile's skin model: "slim", or empty for the classic one. ErrUserNotFound without a
  // profile row.
  boost::asio::awaitable<base::Result<std::string>> GetSkinModel(const base::Context& ctx,
                                                                 std::int64_t userID) const;

  // Every distinct skin_hash and cape_hash that a profile names: the texture files in use.
  boost::asio::awaitable<base::Result<std::unordered_set<std::string>>> GetAllTextureHashes(
      const base::Context& ctx) const;

  // By username or e-mail (exact), all eight fields.
  boost::asio::awaitable<base::Result<models::User>> GetUserByLogin(const base::Context& ctx,
                                                                    std::string_view login) const;

  // Ascending id, without password hashes; empty (absent) when there are none.
  boost::asio::awaitable<base::Result<std::vector<models::User>>> GetAllUsers(
      const base::Context& ctx) const;

  // Any role text is stored as given.
  boost::asio::awaitable<base::Result<void>> UpdateUserRole(const base::Context& ctx,
                                                            std::int64_t userID,
                                                            std::string_view role) const;

  // All eight fields.
  boost::asio::awaitable<base::Result<models::User>> GetUserByID(const base::Context& ctx,
                                                                 std::int64_t userID) const;

  pg::Pool& DB;
};

}  // namespace database
