/*
 * Checks the three values of a registration, hashes the password on the CPU pool and passes a
 * filled-in user to the repository, whose result is returned as it is. The cheap checks run first,
 * so a rejected value costs neither a hash nor a database call.
 */
#include "core/user_service.h"

#include <re2/re2.h>

#include <string>

#include "lib/base/offload.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/uuid.h"
#include "models/user.h"

namespace core {

namespace {

// Latin-1 so that each byte is one character: the classes match ASCII bytes only, and ^ and $
// anchor at the very start and end of the text.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2 usernameRegex(R"(^[a-zA-Z0-9_]{3,16}$)", patternOptions());
const RE2 emailRegex(R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)", patternOptions());

// A partial match is enough because both patterns are anchored at each end.
bool matches(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace

boost::asio::awaitable<base::Result<void>> UserService::RegisterNewUser(
    const base::Context& ctx, std::string_view username, std::string_view email,
    std::string_view password) const {
  if (!matches(usernameRegex, username)) co_return base::Fail(ErrInvalidUsername);
  if (!matches(emailRegex, email)) co_return base::Fail(ErrInvalidEmail);
  // Sizes are counted in bytes, and both limits are inclusive.
  if (password.size() < 8) co_return base::Fail(ErrPasswordTooShort);
  if (password.size() > crypto::BcryptMaxPasswordBytes) co_return base::Fail(ErrPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) co_return base::Fail(ErrPasswordHasNul);

  // Captures only the view, so the password's storage must outlive the co_await below.
  auto hashing = [password] { return crypto::BcryptHash(password, PasswordHashCost); };
  auto hash = co_await base::Offload(Cpu, std::move(hashing));
  if (!hash) co_return base::Fail(hash.error());
  auto uuid = crypto::NewUuidV4();
  if (!uuid) co_return base::Fail(uuid.error());

  models::User user;
  user.UUID = *uuid;
  user.Username = std::string(username);
  user.Email = std::string(email);
  user.PasswordHash = std::move(*hash);
  user.Role = "user";
  co_return co_await Repo.CreateUserTx(ctx, user);
}

}  // namespace core
