#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string_view>

#include "database/user_repository.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace core {

inline const base::Error ErrInvalidUsername{"invalid username format or length"};
inline const base::Error ErrInvalidEmail{"invalid email format"};
inline const base::Error ErrPasswordTooShort{"password is too short (minimum 8 characters)"};

// bcrypt cost of new password hashes.
inline constexpr int PasswordHashCost = 12;

// Registration: validates the three values, hashes the password and stores the new account with
// its empty game profile.
class UserService {
 public:
  // `cpu` runs the password hashing, which must never hold an I/O thread.
  UserService(const database::UserRepository& repo, boost::asio::thread_pool& cpu)
      : Repo(repo), Cpu(cpu) {}

  // The first failing check gives ErrInvalidUsername, ErrInvalidEmail or ErrPasswordTooShort;
  // a password bcrypt cannot take whole (over 72 bytes, or holding a NUL) fails hashing; a taken
  // username or e-mail gives ErrUserExists. Nothing is stored on failure. The arguments are
  // referenced until the operation completes.
  boost::asio::awaitable<base::Result<void>> RegisterNewUser(const base::Context& ctx,
                                                             std::string_view username,
                                                             std::string_view email,
                                                             std::string_view password) const;

  const database::UserRepository& Repo;
  boost::asio::thread_pool& Cpu;
};

}  // namespace core
