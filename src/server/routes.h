#pragma once

#include <memory>
#include <type_traits>

#include "api/middleware.h"
#include "lib/http/handler.h"
#include "lib/http/recoverer.h"
#include "lib/http/request_log.h"
#include "lib/http/router.h"

namespace api {
class AdminUserHandler;
class AuthHandler;
class LauncherHandler;
class ModpackHandler;
class ProfileHandler;
class ServerHandler;
class UserHandler;
class YggdrasilHandler;
}  // namespace api

namespace server {

// The handler objects the service's route table binds, and the two checks of its protected
// group. Every one is there by construction: nothing is left out of the table.
struct Handlers {
  const api::UserHandler& Users;
  const api::AuthHandler& Auth;
  const api::AdminUserHandler& AdminUsers;
  const api::ProfileHandler& Profiles;
  const api::ServerHandler& Servers;
  const api::LauncherHandler& Launcher;
  const api::ModpackHandler& Modpacks;
  const api::YggdrasilHandler& Yggdrasil;
  const api::TokenCheck& TokenCheck;
  static constexpr auto AdminCheck = &api::AdminMiddleware;
};

// GET /health: 200 with the body OK and no content type of its own.
http::Handler Health();

namespace detail {

// A route handler calling the member function `method` of the one `handler` object, which
// outlives the router.
template <class H, class Method>
http::Handler bind(const H& handler, Method method) {
  return [&handler, method](http::ResponseWriter& w, http::Request& r) {
    return (handler.*method)(w, r);
  };
}

// A check of the protected group, as middleware; `check` outlives the router.
template <class C>
http::Middleware use(const C& check) {
  return [&check](http::Handler next) { return check(std::move(next)); };
}

// The game protocol's routes under `root`: the service's root, or the API root that launchers
// are given.
template <class H>
void addGameRoutes(http::Router& root, const H& h) {
  using Auth = std::remove_cvref_t<decltype(h.Auth)>;
  using Profiles = std::remove_cvref_t<decltype(h.Profiles)>;
  using Yggdrasil = std::remove_cvref_t<decltype(h.Yggdrasil)>;

  auto& authserver = root.Route("/authserver");
  authserver.Post("/authenticate", bind(h.Auth, &Auth::Authenticate));
  authserver.Post("/refresh", bind(h.Yggdrasil, &Yggdrasil::Refresh));
  authserver.Post("/validate", bind(h.Yggdrasil, &Yggdrasil::Validate));
  authserver.Post("/invalidate", bind(h.Yggdrasil, &Yggdrasil::Invalidate));
  authserver.Post("/signout", bind(h.Yggdrasil, &Yggdrasil::Signout));

  auto& session = root.Route("/sessionserver/session/minecraft");
  session.Post("/join", bind(h.Auth, &Auth::Join));
  session.Get("/hasJoined", bind(h.Yggdrasil, &Yggdrasil::HasJoined));
  session.Get("/profile/{uuid}", bind(h.Profiles, &Profiles::GetProfile));
}

}  // namespace detail

// The root router with the request logger and the panic recoverer in front of everything, the
// health check, and the mounts and groups of the route table; each route names the handler and
// member it is bound to. `h` is Handlers in the service; the route tests give stand-ins with the
// same members. Build() it after adding any routes of one's own.
template <class H>
http::Router NewRouter(const H& h, std::shared_ptr<const http::LineWriter> requestLog) {
  using detail::bind;
  using Users = std::remove_cvref_t<decltype(h.Users)>;
  using Auth = std::remove_cvref_t<decltype(h.Auth)>;
  using AdminUsers = std::remove_cvref_t<decltype(h.AdminUsers)>;
  using Profiles = std::remove_cvref_t<decltype(h.Profiles)>;
  using Servers = std::remove_cvref_t<decltype(h.Servers)>;
  using Launcher = std::remove_cvref_t<decltype(h.Launcher)>;
  using Modpacks = std::remove_cvref_t<decltype(h.Modpacks)>;
  using Yggdrasil = std::remove_cvref_t<decltype(h.Yggdrasil)>;

  http::Router root;
  root.Use(http::RequestLogger(std::move(requestLog)));
  root.Use(http::Recoverer());
  root.Get("/health", Health());

  auto& api = root.Route("/api");
  api.Post("/register", bind(h.Users, &Users::Register));
  api.Post("/login", bind(h.Auth, &Auth::Login));
  api.Get("/servers", bind(h.Servers, &Servers::GetServers));
  auto& launcher = api.Route("/launcher");
  launcher.Get("/modpacks/{name}/manifest", bind(h.Launcher, &Launcher::GetModpackManifest));
  launcher.Get("/modpacks/summary", bind(h.Launcher, &Launcher::GetModpacksSummary));
  api.Post("/profiles/minecraft", bind(h.Yggdrasil, &Yggdrasil::LookupProfiles));

  // The game protocol, at the root and again under the API root.
  detail::addGameRoutes(root, h);
  auto& yggdrasil = api.Route("/yggdrasil");
  yggdrasil.Get("/", bind(h.Yggdrasil, &Yggdrasil::ApiRoot));
  detail::addGameRoutes(yggdrasil, h);
  yggdrasil.Post("/api/profiles/minecraft", bind(h.Yggdrasil, &Yggdrasil::LookupProfiles));

  // Everything below is behind the token check; the administrator's routes behind both checks.
  auto& protectedGroup = root.Group();
  protectedGroup.Use(detail::use(h.TokenCheck));
  auto& user = protectedGroup.Route("/api/user");
  user.Post("/skin", bind(h.Profiles, &Profiles::UploadSkin));
  user.Get("/me", bind(h.Users, &Users::GetMe));
  auto& admin = protectedGroup.Route("/api/admin");
  admin.Use(detail::use(h.AdminCheck));
  auto& modpacks = admin.Route("/modpacks");
  modpacks.Post("/import", bind(h.Modpacks, &Modpacks::ImportModpack));
  auto& users = admin.Route("/users");
  users.Get("/", bind(h.AdminUsers, &AdminUsers::GetAllUsers));
  users.Patch("/{id}/role", bind(h.AdminUsers, &AdminUsers::UpdateUserRole));
  return root;
}

}  // namespace server
