#include "server/routes.h"

#include "lib/http/recoverer.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace server {

namespace {

void add(http::Router& r, http::Method m, std::string_view pattern, const http::Handler& h) {
  if (h) r.Handle(m, pattern, h);
}

// The game protocol's routes under `root` (the service's root, or the API root that launchers
// are given).
void addGameRoutes(http::Router& root, const RouteHandlers& h) {
  using http::Method;
  auto& authserver = root.Route("/authserver");
  add(authserver, Method::Post, "/authenticate", h.Authenticate);
  add(authserver, Method::Post, "/refresh", h.Refresh);
  add(authserver, Method::Post, "/validate", h.Validate);
  add(authserver, Method::Post, "/invalidate", h.Invalidate);
  add(authserver, Method::Post, "/signout", h.Signout);

  auto& session = root.Route("/sessionserver/session/minecraft");
  add(session, Method::Post, "/join", h.Join);
  add(session, Method::Get, "/hasJoined", h.HasJoined);
  add(session, Method::Get, "/profile/{uuid}", h.GetProfile);
}

}  // namespace

http::Handler Health() {
  return [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    w.WriteHeader(200);
    w.Write("OK");
    co_return;
  };
}

http::Router NewRouter(const RouteHandlers& h, std::shared_ptr<const http::LineWriter> requestLog) {
  using http::Method;
  http::Router root;
  root.Use(http::RequestLogger(std::move(requestLog)));
  root.Use(http::Recoverer());
  root.Get("/health", Health());

  auto& api = root.Route("/api");
  add(api, Method::Post, "/register", h.Register);
  add(api, Method::Post, "/login", h.Login);
  add(api, Method::Get, "/servers", h.GetServers);
  auto& launcher = api.Route("/launcher");
  add(launcher, Method::Get, "/modpacks/{name}/manifest", h.GetModpackManifest);
  add(launcher, Method::Get, "/modpacks/summary", h.GetModpacksSummary);
  add(api, Method::Post, "/profiles/minecraft", h.LookupProfiles);

  addGameRoutes(root, h);
  auto& yggdrasil = api.Route("/yggdrasil");
  add(yggdrasil, Method::Get, "/", h.ApiRoot);
  addGameRoutes(yggdrasil, h);
  add(yggdrasil, Method::Post, "/api/profiles/minecraft", h.LookupProfiles);

  // Nothing behind a check is reachable without it: a group whose check is missing is left out.
  if (!h.Auth) return root;
  auto& protectedGroup = root.Group();
  protectedGroup.Use(h.Auth);
  auto& user = protectedGroup.Route("/api/user");
  add(user, Method::Post, "/skin", h.UploadSkin);
  add(user, Method::Get, "/me", h.GetMe);
  if (!h.Admin) return root;
  auto& admin = protectedGroup.Route("/api/admin");
  admin.Use(h.Admin);
  auto& modpacks = admin.Route("/modpacks");
  add(modpacks, Method::Post, "/import", h.ImportModpack);
  auto& users = admin.Route("/users");
  add(users, Method::Get, "/", h.GetAllUsers);
  add(users, Method::Patch, "/{id}/role", h.UpdateUserRole);
  return root;
}

}  // namespace server
