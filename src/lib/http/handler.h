#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace http {

class Request;
class ResponseWriter;

// A request handler. The router keeps every handler (and so every lambda's captures) alive for
// its own lifetime, so handlers may be lambda coroutines with captures.
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// Wraps a handler: runs before and after it, or answers instead of calling it.
using Middleware = std::function<Handler(Handler)>;

}  // namespace http
