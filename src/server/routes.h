#pragma once

#include <memory>

#include "lib/http/handler.h"
#include "lib/http/request_log.h"
#include "lib/http/router.h"

namespace server {

// The handlers of the route table, one field per route. A route whose handler is still empty is
// not registered, so it answers like any unknown path; wiring a handler in is one assignment.
struct RouteHandlers {
  http::Handler Register;            // POST /api/register           UserHandler.Register
  http::Handler Login;               // POST /api/login              AuthHandler.Login
  http::Handler GetServers;          // GET  /api/servers            ServerHandler.GetServers
  http::Handler GetModpackManifest;  // GET  /api/launcher/modpacks/{name}/manifest
  http::Handler GetModpacksSummary;  // GET  /api/launcher/modpacks/summary
  http::Handler Authenticate;        // POST /authserver/authenticate AuthHandler.Authenticate
  http::Handler Join;                // POST /sessionserver/session/minecraft/join
  http::Handler GetProfile;          // GET  /sessionserver/session/minecraft/profile/{uuid}
  // The rest of the game protocol, YggdrasilHandler; like the three above also under the API
  // root /api/yggdrasil.
  http::Handler ApiRoot;         // GET  /api/yggdrasil and /api/yggdrasil/
  http::Handler Refresh;         // POST /authserver/refresh
  http::Handler Validate;        // POST /authserver/validate
  http::Handler Invalidate;      // POST /authserver/invalidate
  http::Handler Signout;         // POST /authserver/signout
  http::Handler HasJoined;       // GET  /sessionserver/session/minecraft/hasJoined
  http::Handler LookupProfiles;  // POST /api/profiles/minecraft
  http::Handler UploadSkin;      // POST /api/user/skin          ProfileHandler.UploadSkin
  http::Handler GetMe;           // GET  /api/user/me            UserHandler.GetMe
  http::Handler ImportModpack;   // POST /api/admin/modpacks/import
  http::Handler GetAllUsers;     // GET  /api/admin/users and /api/admin/users/
  http::Handler UpdateUserRole;  // PATCH /api/admin/users/{id}/role

  // The token check (AuthMiddleware) and the administrator check (AdminMiddleware) of the
  // protected group. A check left empty leaves out every route behind it, so that none is ever
  // reachable unchecked.
  http::Middleware Auth;
  http::Middleware Admin;
};

// GET /health: 200 with the body OK and no content type of its own.
http::Handler Health();

// The root router with the request logger and the panic recoverer in front of everything, the
// health check, and the mounts and groups of the route table. Build() it after adding any routes
// of one's own.
http::Router NewRouter(const RouteHandlers& h, std::shared_ptr<const http::LineWriter> requestLog);

}  // namespace server
