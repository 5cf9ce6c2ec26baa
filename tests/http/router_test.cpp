/*
 * Builds route tables from stub handlers, sends requests through the finished handler with Call,
 * and judges the recorded answer. A stub answers with its name and parameters and mark adds its
 * name to X-Chain, so one answer shows which route matched, what it captured and which middleware
 * ran in what order. serviceLikeTable feeds a large table of cases; the tests after it use small
 * routers to single out backtracking, 405 answers, mounts, groups and refused registrations.
 * Routers are filled first, middleware before routes, and then turned into a handler by Build.
 */
#include "lib/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/support.h"

namespace {

using httptest::Call;

// A stub handler that answers with its name and the parameters it sees.
http::Handler stub(std::string name, std::vector<std::string> params = {}) {
  // The captures are copies because the handler runs after stub has returned. They live in the
  // lambda object, not in the coroutine, so the handler must outlive each call it serves.
  return [name, params](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    std::string body = name;
    // A name the route did not capture gives an empty value, so it shows up as "a=" rather than
    // failing.
    for (auto& p : params) body += " " + p + "=" + std::string(r.Param(p));
    w.Write(body);
    co_return;
  };
}

// Middleware that notes its name in a header before calling on.
http::Middleware mark(std::string name) {
  return [name](http::Handler next) -> http::Handler {
    return [name, next](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      // insert keeps the values of outer middleware where set would replace them; adding the name
      // before calling next makes the list run from the outside in.
      w.Header().insert("X-Chain", name);
      co_await next(w, r);
    };
  };
}

// Middleware that answers 401 itself, as a token check does without a token.
http::Middleware refuse(int status) {
  return [status](http::Handler) -> http::Handler {
    // The next handler is dropped, so nothing further in can run.
    return [status](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
      http::WriteError(w, "refused", status);
      co_return;
    };
  };
}

// The shape of the service's route table, with stubs.
http::Handler serviceLikeTable() {
  http::Router root;
  root.Use(mark("L"));
  root.Get("/health", stub("health"));
  // Held by reference, so that routes added below land in the router that root will build.
  auto& api = root.Route("/api");
  api.Post("/register", stub("register"));
  api.Post("/login", stub("login"));
  api.Get("/servers", stub("servers"));
  auto& launcher = api.Route("/launcher");
  launcher.Get("/modpacks/{name}/manifest", stub("manifest", {"name"}));
  // The literal summary stands beside {name}: /modpacks/summary ends here, while
  // /modpacks/summary/manifest has to go through the parameter with name=summary.
  launcher.Get("/modpacks/summary", stub("summary"));
  auto& session = root.Route("/sessionserver/session/minecraft");
  session.Post("/join", stub("join"));
  session.Get("/profile/{uuid}", stub("profile", {"uuid"}));
  auto& group = root.Group();
  group.Use(mark("T"));
  // This prefix is longer than the public /api mount, so /api/user/nothing comes here and passes
  // T, although /api would also cover it.
  auto& user = group.Route("/api/user");
  user.Post("/skin", stub("skin"));
  user.Get("/me", stub("me"));
  auto& admin = group.Route("/api/admin");
  admin.Use(mark("A"));
  admin.Route("/modpacks").Post("/import", stub("import"));
  auto& users = admin.Route("/users");
  // The root pattern of a mounted router answers the prefix both with and without a trailing
  // slash, but not with two.
  users.Get("/", stub("users"));
  users.Patch("/{id}/role", stub("role", {"id"}));
  // root ends with this function, so the built handler has to stand on its own.
  return root.Build();
}

struct Case {
  std::string Method;
  std::string Target;
  int Status;         // as the writer recorded it
  std::string Body;   // the stub's answer, or the router's
  std::string Allow;  // "Allow" values joined by ","
  std::string Chain;  // "X-Chain" values joined by ","
};

std::string joined(const http::Fields& h, std::string_view name) {
  std::string out;
  // Beast keeps fields of equal name next to each other, so the walk starts at the first and stops
  // at another name; no match gives an empty string.
  for (auto it = h.find(name); it != h.end() && boost::beast::iequals(it->name_string(), name);
       ++it) {
    if (!out.empty()) out += ",";
    out += std::string(it->value());
  }
  return out;
}

class ServiceTable : public ::testing::TestWithParam<Case> {};

TEST_P(ServiceTable, Routes) {
  // Built once, by the first case, and shared by the rest; the stubs keep no state between calls.
  static const http::Handler table = serviceLikeTable();
  const Case& c = GetParam();
  auto a = Call(table, c.Method, c.Target);
  EXPECT_EQ(a.Status, c.Status) << c.Method << " " << c.Target;
  EXPECT_EQ(a.Body, c.Body) << c.Method << " " << c.Target;
  EXPECT_EQ(joined(a.Headers, "Allow"), c.Allow) << c.Method << " " << c.Target;
  EXPECT_EQ(joined(a.Headers, "X-Chain"), c.Chain) << c.Method << " " << c.Target;
}

const std::string notFound = "404 page not found\n";

// L appears in every row because root's middleware runs before the lookup, even for 404 and 405.
// GET routes do not answer HEAD, and a method the router does not know gives 405 without Allow,
// whether or not the path exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceTable,
    ::testing::Values(
        Case{"GET", "/health", 200, "health", "", "L"},
        Case{"HEAD", "/health", 405, "", "GET", "L"},
        Case{"OPTIONS", "/health", 405, "", "GET", "L"}, Case{"FOO", "/health", 405, "", "", "L"},
        Case{"FOO", "/nothing", 405, "", "", "L"}, Case{"POST", "/health/", 404, notFound, "", "L"},
        Case{"GET", "/health/", 404, notFound, "", "L"},
        Case{"GET", "/Health", 404, notFound, "", "L"},
        Case{"GET", "/nothing", 404, notFound, "", "L"}, Case{"GET", "/", 404, notFound, "", "L"},
        Case{"GET", "/api/login", 405, "", "POST", "L"},
        Case{"POST", "/api/login/", 404, notFound, "", "L"},
        Case{"OPTIONS", "/api/register", 405, "", "POST", "L"},
        Case{"GET", "/api", 404, notFound, "", "L"}, Case{"GET", "/api/", 404, notFound, "", "L"},
        // No token check: it falls to the public /api mount.
        Case{"GET", "/api/users", 404, notFound, "", "L"},
        Case{"GET", "/api/userx/me", 404, notFound, "", "L"},
        // The group's middleware runs before the sub-router's lookup, also when nothing matches.
        Case{"GET", "/api/user/nothing", 404, notFound, "", "L,T"},
        Case{"GET", "/api/user", 404, notFound, "", "L,T"},
        Case{"GET", "/api/user/", 404, notFound, "", "L,T"},
        Case{"GET", "/api/user/me", 200, "me", "", "L,T"},
        Case{"POST", "/api/user/me", 405, "", "GET", "L,T"},
        Case{"POST", "/api/user/skin", 200, "skin", "", "L,T"},
        Case{"GET", "/api/admin/nothing", 404, notFound, "", "L,T,A"},
        Case{"GET", "/api/admin/users", 200, "users", "", "L,T,A"},
        Case{"GET", "/api/admin/users/", 200, "users", "", "L,T,A"},
        Case{"GET", "/api/admin/users//", 404, notFound, "", "L,T,A"},
        Case{"PATCH", "/api/admin/users/42/role", 200, "role id=42", "", "L,T,A"},
        Case{"GET", "/api/admin/users/42/role", 405, "", "PATCH", "L,T,A"},
        Case{"PATCH", "/api/admin/users/42/role/", 404, notFound, "", "L,T,A"},
        Case{"POST", "/api/admin/modpacks/import", 200, "import", "", "L,T,A"},
        Case{"GET", "/api/launcher/modpacks/summary", 200, "summary", "", "L"},
        Case{"GET", "/api/launcher/modpacks/summary/manifest", 200, "manifest name=summary", "",
             "L"},
        Case{"GET", "/api/launcher/modpacks/pack/manifest", 200, "manifest name=pack", "", "L"},
        // A parameter may be empty inside the path, not at its end.
        Case{"GET", "/api/launcher/modpacks//manifest", 200, "manifest name=", "", "L"},
        Case{"GET", "/sessionserver/session/minecraft/profile/", 404, notFound, "", "L"},
        Case{"GET", "/sessionserver/session/minecraft/profile/abc", 200, "profile uuid=abc", "",
             "L"},
        Case{"GET", "/sessionserver/session/minecraft/profile/abc/", 404, notFound, "", "L"},
        Case{"GET", "/sessionserver/session/minecraft/profile/a/b", 404, notFound, "", "L"},
        // Escapes that decoding would lose: the raw path is matched and the parameter keeps them.
        Case{"GET", "/sessionserver/session/minecraft/profile/a%2Fb", 200, "profile uuid=a%2Fb", "",
             "L"},
        // Escapes that decoding keeps: the decoded path is matched.
        Case{"GET", "/sessionserver/session/minecraft/profile/a%20b", 200, "profile uuid=a b", "",
             "L"},
        Case{"GET", "/api/launcher/modpacks/my%20pack/manifest?x=1", 200, "manifest name=my pack",
             "", "L"},
        // An escaped letter is not how the path is written canonically: the raw path is used.
        Case{"GET", "/h%65alth", 404, notFound, "", "L"},
        Case{"POST", "/sessionserver/session/minecraft/join", 200, "join", "", "L"},
        Case{"GET", "/sessionserver/session/minecraft", 404, notFound, "", "L"},
        Case{"GET", "/health?probe=1", 200, "health", "", "L"}));

TEST(Router, BacktracksToTheNextCandidate) {
  http::Router r;
  r.Get("/a/b/c", stub("literal"));
  r.Get("/a/{x}/d", stub("param", {"x"}));
  r.Get("/a/*", stub("catchall"));
  r.Get("/{y}/b/e", stub("param-first", {"y"}));
  auto h = r.Build();
  EXPECT_EQ(Call(h, "GET", "/a/b/c").Body, "literal");
  // The literal b leads nowhere for /a/b/d: the parameter takes b.
  EXPECT_EQ(Call(h, "GET", "/a/b/d").Body, "param x=b");
  // Neither the literal nor the parameter branch matches: the catch-all does.
  EXPECT_EQ(Call(h, "GET", "/a/b/zzz").Body, "catchall");
  // Depth first: the catch-all under the literal a wins over the parameter beside a.
  EXPECT_EQ(Call(h, "GET", "/a/b/e").Body, "catchall");
  // Without it, the lookup goes back up to the parameter beside the literal.
  http::Router r1;
  r1.Get("/a/b/c", stub("literal"));
  r1.Get("/{y}/b/e", stub("param-first", {"y"}));
  EXPECT_EQ(Call(r1.Build(), "GET", "/a/b/e").Body, "param-first y=a");
  // The failed parameter branch leaves no parameter behind.
  http::Router r2;
  r2.Get("/{a}/x", stub("ax", {"a"}));
  // The stub asks for a although its own route captures only b, so a value left under that name
  // would show.
  r2.Get("/p/{b}", stub("pb", {"a", "b"}));
  auto h2 = r2.Build();
  EXPECT_EQ(Call(h2, "GET", "/p/q").Body, "pb a= b=q");
}

TEST(Router, MethodFoundDeeperWinsOverAnEarlier405) {
  http::Router r;
  r.Get("/items/new", stub("new"));
  r.Post("/items/{id}", stub("post", {"id"}));
  auto h = r.Build();
  // The literal new has only GET, so the lookup goes on to {id}, which takes POST with id=new.
  EXPECT_EQ(Call(h, "POST", "/items/new").Body, "post id=new");
  // PUT fits neither node, so Allow gathers the methods of both.
  auto a = Call(h, "PUT", "/items/new");
  EXPECT_EQ(a.Status, 405);
  EXPECT_EQ(joined(a.Headers, "Allow"), "GET,POST");
}

TEST(Router, AllowListsEveryMethodOfThePath) {
  http::Router r;
  r.Get("/x", stub("get"));
  r.Delete("/x", stub("delete"));
  r.Put("/x", stub("put"));
  auto a = Call(r.Build(), "PATCH", "/x");
  EXPECT_EQ(a.Status, 405);
  EXPECT_EQ(a.Body, "");
  // Sorted by name, not in the order of registration, which was GET, DELETE, PUT.
  EXPECT_EQ(joined(a.Headers, "Allow"), "DELETE,GET,PUT");
}

TEST(Router, MountedRouterSeesTheRestOfThePath) {
  http::Router root;
  http::Router sub;
  sub.Use([](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      // Records the path as the mounted router sees it, with /m taken off.
      w.Header().set("X-Route-Path", r.RoutePath());
      co_await next(w, r);
    };
  });
  sub.Get("/", stub("index"));
  sub.Get("/{a}/{b}", stub("two", {"a", "b"}));
  // sub is moved from here, so its middleware and routes have to be complete before this line.
  root.Mount("/m", std::move(sub));
  auto h = root.Build();
  auto a = Call(h, "GET", "/m");
  EXPECT_EQ(a.Body, "index");
  // Nothing is left of /m after the prefix, and the mounted router sees / in place of an empty
  // path.
  EXPECT_EQ(a.Headers["X-Route-Path"], "/");
  EXPECT_EQ(Call(h, "GET", "/m/").Body, "index");
  a = Call(h, "GET", "/m/x/y");
  EXPECT_EQ(a.Body, "two a=x b=y");
  EXPECT_EQ(a.Headers["X-Route-Path"], "/x/y");
  // The prefix ends at a segment border, so /mx is not under /m.
  EXPECT_EQ(Call(h, "GET", "/mx").Status, 404);
}

TEST(Router, GroupMiddlewareWrapsOnlyTheGroup) {
  http::Router root;
  root.Get("/open", stub("open"));
  auto& g = root.Group();
  g.Use(refuse(401));
  g.Get("/closed", stub("closed"));
  auto h = root.Build();
  EXPECT_EQ(Call(h, "GET", "/open").Body, "open");
  auto a = Call(h, "GET", "/closed");
  EXPECT_EQ(a.Status, 401);
  EXPECT_EQ(a.Body, "refused\n");
  // A method the group's route lacks is the router's 405, outside the group's middleware.
  EXPECT_EQ(Call(h, "POST", "/closed").Status, 405);
}

TEST(Router, MiddlewareRunsOutermostFirst) {
  http::Router r;
  r.Use(mark("1"));
  r.Use(mark("2"));
  auto& g = r.Group();
  g.Use(mark("3"));
  // Groups nest: the route gets its own group's middleware inside that of the enclosing group and
  // of the root.
  auto& inner = g.Group();
  inner.Use(mark("4"));
  inner.Get("/x", stub("x"));
  auto a = Call(r.Build(), "GET", "/x");
  EXPECT_EQ(joined(a.Headers, "X-Chain"), "1,2,3,4");
}

TEST(Router, RefusesInconsistentRegistrations) {
  http::Router r;
  r.Get("/a", stub("a"));
  EXPECT_THROW(r.Use(mark("late")), std::logic_error);
  EXPECT_THROW(r.Get("/a", stub("again")), std::logic_error);
  EXPECT_THROW(r.Get("no-slash", stub("x")), std::logic_error);
  EXPECT_THROW(r.Get("/*/x", stub("x")), std::logic_error);
  // This one succeeds and fixes the name id for that position, so {name} in the same place is
  // refused below.
  r.Get("/p/{id}", stub("x"));
  EXPECT_THROW(r.Get("/p/{name}/y", stub("y")), std::logic_error);
  // /a is already a route, and in the next line the prefix ends in a slash.
  EXPECT_THROW(r.Mount("/a", http::Router()), std::logic_error);
  EXPECT_THROW(r.Mount("/b/", http::Router()), std::logic_error);
}

TEST(Router, ParametersAcrossMountsAndCatchAllRest) {
  http::Router root;
  // The parameter in the mount prefix is captured by root and stays readable in the mounted
  // router's handlers.
  auto& sub = root.Route("/t/{tenant}");
  sub.Get("/item/{id}", stub("item", {"tenant", "id"}));
  root.Get("/files/*",
           [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
             w.Write(r.RoutePath());
             co_return;
           });
  auto h = root.Build();
  EXPECT_EQ(Call(h, "GET", "/t/acme/item/7").Body, "item tenant=acme id=7");
  EXPECT_EQ(Call(h, "GET", "/t//item/7").Body, "item tenant= id=7");
}

}  // namespace
