#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"

namespace http {

namespace detail {
struct RouteNode;
struct RouteEndpoint;
struct RouteTree;
}  // namespace detail

// The methods routes can be registered for; any other method is answered 405 without "Allow".
enum class Method : std::uint8_t { Connect, Delete, Get, Head, Options, Patch, Post, Put, Trace };
inline constexpr std::size_t MethodCount = 9;
std::optional<Method> ParseMethod(std::string_view name);
std::string_view MethodName(Method m);

// Routes requests by method and path.
//
// Patterns are paths whose segments are literals, parameters `{name}` (a whole segment, never
// holding "/", never empty at the end of the path) or, as the last segment, the catch-all `*`.
// Literals win over parameters and parameters over a catch-all; when a branch fails further down
// the lookup goes back and tries the next candidate. A path with routes but none for the method
// is answered 405 with one "Allow" header per accepted method; an unknown path 404
// "404 page not found". HEAD and OPTIONS are ordinary methods; trailing slashes matter.
//
// A router is filled at start-up, then turned into one handler with Build(); it never changes
// afterwards. Use() must come before the routes of the same router.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Middleware around this router's lookup: it runs for every request the router gets, also
  // those that then find no route. In a group, it wraps only the group's own routes and mounts.
  void Use(Middleware mw);

  void Handle(Method method, std::string_view pattern, Handler h);
  void Get(std::string_view pattern, Handler h) { Handle(Method::Get, pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle(Method::Post, pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle(Method::Put, pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle(Method::Patch, pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) {
    Handle(Method::Delete, pattern, std::move(h));
  }

  // Mounts `sub` at `prefix` (no trailing slash) for every method: it gets the path `prefix`
  // itself, `prefix` + "/", and every path under `prefix` + "/", and matches the rest ("/" when
  // nothing is left) against its own routes.
  void Mount(std::string_view prefix, Router sub);
  // A new sub-router mounted at `prefix`, to be filled through the returned reference.
  Router& Route(std::string_view prefix);
  // A group shares this router's routes but adds middleware (its own Use) to the routes and
  // mounts registered through it.
  Router& Group();

  // The handler that serves requests with this router. Call once, after all registrations.
  Handler Build();

 private:
  detail::RouteEndpoint& endpointFor(std::string_view pattern);

  std::shared_ptr<detail::RouteTree> owned_;  // empty for groups, which live inside the tree
  detail::RouteTree* tree_;
  std::vector<Middleware> groupMiddleware_;  // set for groups only
  bool isGroup_ = false;
  bool hasRoutes_ = false;
};

}  // namespace http
