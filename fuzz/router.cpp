// The router's path matching on the service's own route table (server::NewRouter), with stand-in
// handlers that name themselves and their parameters, and token checks that either admit or
// refuse everything.
//
// Checks beyond the sanitizers: the answer (status, Allow header, handler and parameters) is
// what a plain segment-by-segment reading of the route table gives, with a refusing token check
// no protected handler is ever reached, and the query reads the same by key as in the list.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/support.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "server/routes.h"
#include "server/stand_ins.h"

namespace {

namespace net = boost::asio;

// The views point at string literals, so they stay valid for the whole run.
struct Route {
  std::string_view Method, Pattern, Name;
};

// The route table as the service declares it, flattened to whole paths.
constexpr Route routes[] = {
    {"GET", "/health", "health"},
    {"POST", "/api/register", "register"},
    {"POST", "/api/login", "login"},
    {"GET", "/api/servers", "servers"},
    {"GET", "/api/launcher/modpacks/{name}/manifest", "manifest"},
    {"GET", "/api/launcher/modpacks/summary", "summary"},
    {"POST", "/api/profiles/minecraft", "lookup"},
    {"GET", "/api/yggdrasil", "apiroot"},
    {"GET", "/api/yggdrasil/", "apiroot"},
    {"POST", "/authserver/authenticate", "authenticate"},
    {"POST", "/authserver/refresh", "refresh"},
    {"POST", "/authserver/validate", "validate"},
    {"POST", "/authserver/invalidate", "invalidate"},
    {"POST", "/authserver/signout", "signout"},
    {"POST", "/sessionserver/session/minecraft/join", "join"},
    {"GET", "/sessionserver/session/minecraft/hasJoined", "hasjoined"},
    {"GET", "/sessionserver/session/minecraft/profile/{uuid}", "profile"},
    {"POST", "/api/yggdrasil/authserver/authenticate", "authenticate"},
    {"POST", "/api/yggdrasil/authserver/refresh", "refresh"},
    {"POST", "/api/yggdrasil/authserver/validate", "validate"},
    {"POST", "/api/yggdrasil/authserver/invalidate", "invalidate"},
    {"POST", "/api/yggdrasil/authserver/signout", "signout"},
    {"POST", "/api/yggdrasil/sessionserver/session/minecraft/join", "join"},
    {"GET", "/api/yggdrasil/sessionserver/session/minecraft/hasJoined", "hasjoined"},
    {"GET", "/api/yggdrasil/sessionserver/session/minecraft/profile/{uuid}", "profile"},
    {"POST", "/api/yggdrasil/api/profiles/minecraft", "lookup"},
    {"POST", "/api/user/skin", "skin"},
    {"GET", "/api/user/me", "me"},
    {"POST", "/api/admin/modpacks/import", "import"},
    {"GET", "/api/admin/users", "users"},
    {"GET", "/api/admin/users/", "users"},
    {"PATCH", "/api/admin/users/{id}/role", "role"},
};
// Matched as whole segments by expect(): "/api/user/me" falls under the first, "/api/username"
// does not.
constexpr std::string_view protectedPrefixes[] = {"/api/user", "/api/admin"};
// A method outside this list is expected to get 405 with no Allow header, whatever the path.
constexpr std::string_view methods[] = {"CONNECT", "DELETE", "GET",   "HEAD", "OPTIONS",
                                        "PATCH",   "POST",   "PUT",   "TRACE"};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "router: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Splits at every slash and keeps empty segments, so the result has one more element than there
// are slashes: "a//b" gives "a", "", "b", and an empty path gives one empty segment.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The handler's answer body when `path` fits `pattern`: its name and its parameters.
std::optional<std::string> fit(const Route& route, std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Both sides lose their leading slash first, so no empty first segment is compared.
  auto want = split(route.Pattern.substr(1));
  auto got = split(path.substr(1));
  // A trailing slash counts as an extra, empty segment. "/api/yggdrasil/" has three segments
  // against two for "/api/yggdrasil", which is why the table lists both.
  if (want.size() != got.size()) return std::nullopt;
  std::string body(route.Name);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{')) {
      // A parameter may be empty, except as the last segment.
      if (got[i].empty() && i + 1 == got.size()) return std::nullopt;
      // Drops the braces around the parameter's name: "{uuid}" is six characters, and the four
      // from index 1 are "uuid". The text built here must match what answer() writes, character
      // for character.
      body += " " + std::string(want[i].substr(1, want[i].size() - 2)) + "=" + std::string(got[i]);
    } else if (want[i] != got[i]) {
      return std::nullopt;
    }
  }
  return body;
}

struct Expected {
  int Status = 0;
  std::string Body;                // for 200
  std::set<std::string> Allow;     // for 405
};

// Works out the right answer independently of the router. The order of the steps matters: an
// unknown method wins over a refusal, and a refusal wins over both a missing route and a wrong
// method.
Expected expect(std::string_view method, std::string_view path, bool refuse) {
  Expected e;
  if (std::find(std::begin(methods), std::end(methods), method) == std::end(methods)) {
    e.Status = 405;
    return e;
  }
  if (refuse)
    for (auto prefix : protectedPrefixes)
      if (path == prefix || path.starts_with(std::string(prefix) + "/")) {
        // Decided before the table is consulted, so even a path without a route, such as
        // "/api/admin/nothing", expects 401 and not 404 while the checks refuse.
        e.Status = 401;
        return e;
      }
  for (const Route& r : routes) {
    auto body = fit(r, path);
    if (!body) continue;
    // A row whose path fits but whose method differs only adds to the Allow set, and the search
    // goes on. GET on "/api/login" passes every row, collects POST and ends as 405.
    if (r.Method == method) {
      e.Status = 200;
      e.Body = r.Name == "health" ? "OK" : *body;  // server::Health() answers OK
      return e;
    }
    e.Allow.insert(std::string(r.Method));
  }
  // An empty set means that no row fitted the path at all.
  e.Status = e.Allow.empty() ? 404 : 405;
  return e;
}

// What a stand-in handler answers: its route's name and the parameters its pattern names
// (any other would be a stray).
net::awaitable<void> answer(std::string_view name, http::ResponseWriter& w, http::Request& r) {
  std::string body(name);
  // This order is fixed, while fit() follows the pattern's order. The two agree because no pattern
  // in the table has more than one parameter; a pattern with two would need them in this order.
  for (auto p : {"name", "uuid", "id"}) {
    std::string_view v = r.Param(p);
    bool named = false;
    for (const Route& route : routes)
      if (route.Name == name && route.Pattern.find(std::string("{") + p + "}") != std::string::npos)
        named = true;
    // A named parameter is written even when empty, as fit() does:
    // "/api/launcher/modpacks//manifest" gives "manifest name=". The stray text in the other
    // branch appears in no expected body, so it makes the comparison fail.
    if (named) body += std::string(" ") + p + "=" + std::string(v);
    else if (!v.empty()) body += std::string(" stray ") + p + "=" + std::string(v);
  }
  w.WriteHeader(200);
  w.Write(body);
  co_return;
}

// The flag is captured by reference through both lambdas, so a router built once follows later
// changes to it. The referenced bool must therefore outlive the router, and the inner closure must
// outlive the coroutine that reads its captures.
http::Middleware check(const bool& refuse) {
  return [&refuse](http::Handler next) -> http::Handler {
    return [&refuse, next](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
      if (refuse) {
        http::WriteError(w, "Authorization header required", 401);
        co_return;
      }
      co_await next(w, r);
    };
  };
}

// Shared by both token checks and rewritten for each input before the request is routed.
bool refuseAll = false;

// The router is built on the first call and reused for later inputs; of the state set up here,
// only refuseAll changes between runs.
const http::Handler& router() {
  static const routestest::Stubs<answer> stubs{.TokenCheck = check(refuseAll),
                                                .AdminCheck = check(refuseAll)};
  static const http::Handler h = [] {
    // Opened inside the static initialiser, so the process spends one descriptor on the discarded
    // log rather than one per input.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto log = std::make_shared<const http::LineWriter>(null, false);
    return server::NewRouter(stubs, log).Build();
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Must come before the routing below, since the checks read the flag when a request passes
  // through them.
  refuseAll = in.ConsumeBool();
  std::string method = in.ConsumeBool() ? std::string(in.PickValueInArray(methods))
                                        : in.ConsumeRandomLengthString(10);
  std::string target = in.ConsumeRemainingBytesAsString();

  std::unique_ptr<http::Request> req;
  try {
    req = http::Request::Make(method, target);
  } catch (const std::invalid_argument&) {
    return 0;  // the server answers 400 before routing
  }
  std::string path(req->RoutePath());
  auto params = req->QueryParams();
  for (const auto& [key, value] : params) {
    // For a repeated key the first value counts: with "a=1&a=2" both entries expect Query("a") to
    // be "1".
    auto first = std::find_if(params.begin(), params.end(), [&](auto& p) { return p.first == key; });
    if (req->Query(key) != first->second) fail("Query differs from QueryParams", target);
  }
  http::ResponseWriter w;
  httptest::RunSync(router()(w, *req));

  // Uses the path as the request reports it for routing, not the raw target, so the table is
  // compared with what the router matches.
  Expected e = expect(method, path, refuseAll);
  std::string detail = method + " " + target + " (route path " + path + ")\nanswered " +
                       std::to_string(w.Status()) + " " + std::string(w.Body()) + "\nexpected " +
                       std::to_string(e.Status) + " " + e.Body;
  if (w.Status() != e.Status) fail("unexpected status", detail);
  if (e.Status == 200 && w.Body() != e.Body) fail("unexpected handler or parameters", detail);
  if (e.Status == 405) {
    // Collected as a set, so the order and repetition of Allow fields do not matter. Each field
    // value is taken as one method name; a comma-separated list would not match.
    std::set<std::string> allow;
    for (const auto& f : w.Header())
      if (f.name() == boost::beast::http::field::allow) allow.insert(std::string(f.value()));
    if (allow != e.Allow) fail("unexpected Allow header", detail);
  }
  return 0;
}
