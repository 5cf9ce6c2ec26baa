#pragma once

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "lib/http/handler.h"
#include "lib/http/request.h"

namespace api {

// The verified payload of a web access token: claim name to JSON value, every number a double.
using Claims = boost::json::object;

// The clock that token expiry is checked against; tests pass their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The token check of protected routes: admits only requests with a valid web access token
// ("Authorization: Bearer <token>", HS256, HS384 or HS512 under the secret, exp and nbf checked
// with no clock allowance) and leaves its claims in the request for the handlers behind it.
// Refusals: 401 "Authorization header required", 401 "Invalid token format", 500 "JWT secret not
// configured" (an empty secret: the service starts, and every protected request gets this), 401
// "Invalid or expired token". The HMAC work runs on `cpu`. Used as an http::Middleware.
class TokenCheck {
 public:
  TokenCheck(boost::asio::thread_pool& cpu, std::string secret, Clock now = {});

  http::Handler operator()(http::Handler next) const;

 private:
  boost::asio::thread_pool& cpu_;
  std::string secret_;
  Clock now_;
};

// Behind TokenCheck: admits only tokens whose role claim is the text "admin"; 403
// "Forbidden: insufficient permissions" otherwise, 500 "Could not get claims from context" when
// no token was checked.
http::Handler AdminMiddleware(http::Handler next);

// The claims TokenCheck left in the request, or nullptr.
const Claims* ClaimsFromContext(const http::Request& r);

}  // namespace api
