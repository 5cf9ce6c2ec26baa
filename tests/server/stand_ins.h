/*
 * Lets a route table run with no real handler behind it. A call to any Stand member passes the
 * response and request on to the function A, adding a fixed route name, and the awaitable A
 * returns goes straight back to the caller. Stubs puts such objects under the member names the
 * table looks for and carries the two checks beside them, so what a route answers depends only on
 * A and on those checks.
 */
#pragma once

// Stand-ins for the handler objects of the route table (server::NewRouter), for the route tests
// and the router's fuzz target: every member the table binds answers through one function with
// the name of its route.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "lib/http/handler.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace routestest {

using Answer = boost::asio::awaitable<void> (*)(std::string_view route, http::ResponseWriter& w,
                                                http::Request& r);

// A is part of the type, so an object holds no data of its own, and any state shared between
// requests is the concern of A.
template <Answer A>
struct Stand {
  using W = http::ResponseWriter;
  using R = http::Request;
  // Not a coroutine itself: it hands back the awaitable that A makes, so w and r must live until
  // that has finished. The name is a literal, so the string_view stays valid however long A is
  // suspended.
  boost::asio::awaitable<void> Register(W& w, R& r) const { return A("register", w, r); }
  boost::asio::awaitable<void> Login(W& w, R& r) const { return A("login", w, r); }
  boost::asio::awaitable<void> GetServers(W& w, R& r) const { return A("servers", w, r); }
  boost::asio::awaitable<void> GetModpackManifest(W& w, R& r) const { return A("manifest", w, r); }
  boost::asio::awaitable<void> GetModpacksSummary(W& w, R& r) const { return A("summary", w, r); }
  boost::asio::awaitable<void> Authenticate(W& w, R& r) const { return A("authenticate", w, r); }
  boost::asio::awaitable<void> Join(W& w, R& r) const { return A("join", w, r); }
  boost::asio::awaitable<void> GetProfile(W& w, R& r) const { return A("profile", w, r); }
  boost::asio::awaitable<void> UploadSkin(W& w, R& r) const { return A("skin", w, r); }
  boost::asio::awaitable<void> GetMe(W& w, R& r) const { return A("me", w, r); }
  boost::asio::awaitable<void> ImportModpack(W& w, R& r) const { return A("import", w, r); }
  boost::asio::awaitable<void> GetAllUsers(W& w, R& r) const { return A("users", w, r); }
  boost::asio::awaitable<void> UpdateUserRole(W& w, R& r) const { return A("role", w, r); }
  boost::asio::awaitable<void> GetImportProgress(W& w, R& r) const {
    return A("import-progress", w, r);
  }
  boost::asio::awaitable<void> ListModpacks(W& w, R& r) const { return A("admin-modpacks", w, r); }
  boost::asio::awaitable<void> ChangeModpack(W& w, R& r) const { return A("change-modpack", w, r); }
  // The name differs from the "servers" of GetServers, so an answer tells the two lists apart.
  boost::asio::awaitable<void> ListServers(W& w, R& r) const { return A("admin-servers", w, r); }
  boost::asio::awaitable<void> AddServer(W& w, R& r) const { return A("add-server", w, r); }
  boost::asio::awaitable<void> ChangeServer(W& w, R& r) const { return A("change-server", w, r); }
  boost::asio::awaitable<void> RemoveServer(W& w, R& r) const { return A("remove-server", w, r); }
  boost::asio::awaitable<void> ApiRoot(W& w, R& r) const { return A("apiroot", w, r); }
  boost::asio::awaitable<void> Refresh(W& w, R& r) const { return A("refresh", w, r); }
  boost::asio::awaitable<void> Validate(W& w, R& r) const { return A("validate", w, r); }
  boost::asio::awaitable<void> Invalidate(W& w, R& r) const { return A("invalidate", w, r); }
  boost::asio::awaitable<void> Signout(W& w, R& r) const { return A("signout", w, r); }
  boost::asio::awaitable<void> HasJoined(W& w, R& r) const { return A("hasjoined", w, r); }
  boost::asio::awaitable<void> LookupProfiles(W& w, R& r) const { return A("lookup", w, r); }
};

// In the shape of server::Handlers, with checks of the test's choosing. The stand-ins are
// initialised here, so that a designated initialiser names only the checks.
template <Answer A>
struct Stubs {
  // All have the one type Stand<A>, so Auth.Login and Users.Login would both answer "login": an
  // answer names the route but not the object it was bound to.
  Stand<A> Users{}, Auth{}, AdminUsers{}, Profiles{}, Servers{}, Launcher{}, Modpacks{},
      Yggdrasil{}, AdminServers{}, AdminModpacks{};
  // A designated initialiser must name the two checks in the order declared here, TokenCheck
  // first.
  http::Middleware TokenCheck;
  http::Middleware AdminCheck;
};

}  // namespace routestest
