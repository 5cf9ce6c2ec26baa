/*
 * Guards protected routes by wrapping one handler in another. TokenCheck verifies the bearer token
 * and stores its claims in the request; AdminMiddleware reads them back, so it has to sit inside
 * TokenCheck. A refusal writes its answer and returns without calling the next handler.
 */
#include "api/middleware.h"

#include <string>
#include <string_view>

#include "lib/base/offload.h"
#include "lib/crypto/jwt.h"
#include "lib/http/response.h"

namespace api {

namespace {

// A key type of the handler layer's own: no other component can read or replace the claims.
using contextKey = http::ValueKey<Claims>;
const contextKey claimsKey{"claims"};

constexpr std::string_view bearerPrefix = "Bearer ";

}  // namespace

const Claims* ClaimsFromContext(const http::Request& r) { return r.Value(claimsKey); }

TokenCheck::TokenCheck(boost::asio::thread_pool& cpu, std::string secret, Clock now)
    : cpu_(cpu), secret_(std::move(secret)), now_(std::move(now)) {
  // Calling an empty std::function throws, so a missing clock is replaced here once.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

http::Handler TokenCheck::operator()(http::Handler next) const {
  // The handler keeps copies: it may outlive the check it came from.
  return [&cpu = cpu_, secret = secret_, now = now_, next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    std::string_view header = r.Header("Authorization");
    if (header.empty()) {
      http::WriteError(w, "Authorization header required", 401);
      co_return;
    }
    // The match is exact, with one space and a capital B: "bearer x" is refused.
    if (!header.starts_with(bearerPrefix)) {
      http::WriteError(w, "Invalid token format", 401);
      co_return;
    }
    std::string_view token = header.substr(bearerPrefix.size());
    if (secret.empty()) {
      http::WriteError(w, "JWT secret not configured", 500);
      co_return;
    }
    // Runs on a pool thread, so the clock may be called from several threads at once. It borrows
    // the secret and the token, which stay in place while this coroutine waits.
    auto verifying = [&secret, &now, token] { return crypto::Verify(token, secret, now()); };
    auto claims = co_await base::Offload(cpu, std::move(verifying));
    if (!claims) {
      http::WriteError(w, "Invalid or expired token", 401);
      co_return;
    }
    r.SetValue(claimsKey, std::move(*claims));
    co_await next(w, r);
  };
}

http::Handler AdminMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w,
                                  http::Request& r) -> boost::asio::awaitable<void> {
    const Claims* claims = ClaimsFromContext(r);
    if (claims == nullptr) {
      http::WriteError(w, "Could not get claims from context", 500);
      co_return;
    }
    auto role = claims->find("role");
    // The type test must come before get_string, which requires a string value. The comparison is
    // exact, so "Admin" is refused.
    if (role == claims->end() || !role->value().is_string() ||
        role->value().get_string() != "admin") {
      http::WriteError(w, "Forbidden: insufficient permissions", 403);
      co_return;
    }
    co_await next(w, r);
  };
}

}  // namespace api
