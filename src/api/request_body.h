#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/errors.h"
#include "lib/base/error.h"
#include "lib/http/request.h"
#include "lib/json/decode.h"

namespace api {

// The request body's first JSON value decoded into T by the request-body rules. An empty or
// malformed body, a first value over 1 MiB and a value of the wrong type all fail.
template <class T>
boost::asio::awaitable<base::Result<T>> DecodeBody(http::Request& r) {
  auto body = co_await r.ReadJson();
  if (!body) co_return base::Fail(body.error());
  co_return json::Decode<T>(*body);
}

// Every body DecodeBody refuses: 400 "Invalid request body".
inline const ErrorTable& BodyErrors() {
  static const ErrorTable table{{}, Answer::Text(400, "Invalid request body")};
  return table;
}

}  // namespace api
