#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "database/user_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "models/user.h"

namespace core {

inline const base::Error ErrInvalidUsername{"invalid username format or length"};
inline const base::Error ErrInvalidEmail{"invalid email format"};
inline const base::Error ErrPasswordTooShort{"password is too short (minimum 8 characters)"};
// bcrypt reads at most 72 bytes and stops at a NUL: such a password could never be checked whole.
inline const base::Error ErrPasswordTooLong{"password is too long (maximum 72 bytes)"};
inline const base::Error ErrPasswordHasNul{"password must not contain a NUL character"};

// bcrypt cost of new password hashes.
inline constexpr int PasswordHashCost = 12;

// Registration (validates the three values, hashes the password and stores the new account with
// its empty game profile), and the accounts as the handlers read and change them.
class UserService {
 public:
  // `cpu` runs the password hashing, which must never hold an I/O thread.
  UserService(const database::UserRepository& repo, boost::asio::thread_pool& cpu)
      : Repo(repo), Cpu(cpu) {}

  // The first failing check gives ErrInvalidUsername, ErrInvalidEmail, ErrPasswordTooShort,
  // ErrPasswordTooLong (over 72 bytes) or ErrPasswordHasNul; a taken username or e-mail gives
  // ErrUserExists. Nothing is stored on failure. The arguments are
  // referenced until the operation completes.
  boost::asio::awaitable<base::Result<void>> RegisterNewUser(const base::Context& ctx,
                                                             std::string_view username,
                                                             std::string_view email,
                                                             std::string_view password) const;

  // The account `id`, all eight fields; ErrUserNotFound when there is none.
  boost::asio::awaitable<base::Result<models::User>> GetUser(const base::Context& ctx,
                                                             std::int64_t id) const {
    return Repo.GetUserByID(ctx, id);
  }

  // Every account in ascending id order, without password hashes; empty when there is none.
  boost::asio::awaitable<base::Result<std::vector<models::User>>> ListUsers(
      const base::Context& ctx) const {
    return Repo.GetAllUsers(ctx);
  }

  // Stores the role text as given; ErrUserNotFound for an unknown id. `role` is referenced until
  // the operation completes.
  boost::asio::awaitable<base::Result<void>> UpdateUserRole(const base::Context& ctx,
                                                            std::int64_t id,
                                                            std::string_view role) const {
    return Repo.UpdateUserRole(ctx, id, role);
  }

  const database::UserRepository& Repo;
  boost::asio::thread_pool& Cpu;
};

}  // namespace core
