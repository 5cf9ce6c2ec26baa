#include "server/routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "http/support.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "server/stand_ins.h"

namespace {

namespace net = boost::asio;

// Set by the one test whose join handler throws.
bool explodingJoin = false;

// What a stand-in handler answers: its route's name and the path parameters; the server list a
// JSON answer of 57 bytes, line feed included.
net::awaitable<void> answer(std::string_view route, http::ResponseWriter& w, http::Request& r) {
  if (route == "join" && explodingJoin) throw std::runtime_error("join exploded");
  if (route == "servers") {
    http::WriteJSON(w, 200, R"([{"id":1,"name":"lobby","address":"play.example:25565"}])", false);
    co_return;
  }
  std::string body(route);
  // A parameter the route does not have reads as empty and is left out; the others follow in this
  // fixed order, so PATCH /api/admin/users/7/role gives "role id=7".
  for (auto p : {"name", "uuid", "id"})
    if (!r.Param(p).empty()) body += std::string(" ") + p + "=" + std::string(r.Param(p));
  w.Write(body);
}

// Stand-ins for the token checks: "Authorization: user" or "admin" passes the token check, and
// only "admin" the administrator check.
http::Middleware stubAuth() {
  return [](http::Handler next) -> http::Handler {
    // The coroutine reads next from the closure, not from a copy in its own frame, so the handler
    // object holding this lambda must outlive each request that runs through it.
    return [next](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
      if (r.Header("Authorization").empty()) {
        http::WriteError(w, "Authorization header required", 401);
        co_return;
      }
      co_await next(w, r);
    };
  };
}
http::Middleware stubAdmin() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& r) -> net::awaitable<void> {
      // The whole value is compared, so a missing header would give 403 here as well. The 401
      // expected for /api/admin/users without one shows that the token check stands in front of
      // this one.
      if (r.Header("Authorization") != "admin") {
        http::WriteError(w, "Forbidden: insufficient permissions", 403);
        co_return;
      }
      co_await next(w, r);
    };
  };
}

using Stubs = routestest::Stubs<answer>;

Stubs stubs() { return Stubs{.TokenCheck = stubAuth(), .AdminCheck = stubAdmin()}; }

// One request and the answer expected. An empty Authorization means that the header is not sent at
// all, and an empty Allow that the response must not have one. Body is compared whole, line feed
// included.
struct Case {
  std::string Method, Target, Authorization;
  int Status;
  std::string Body;
  std::string Allow;  // the one "Allow" value, if any
};

class RouteTable : public ::testing::TestWithParam<Case> {};

TEST_P(RouteTable, Answers) {
  // Built at the first case and shared by the rest. Being static, s also outlives table, which is
  // made after it and so destroyed before it.
  static const Stubs s = stubs();
  static const http::Handler table = [] {
    int fd = ::open("/dev/null", O_WRONLY);
    return server::NewRouter(s, std::make_shared<http::LineWriter>(fd, false)).Build();
  }();
  const Case& c = GetParam();
  http::Fields headers;
  if (!c.Authorization.empty()) headers.set("Authorization", c.Authorization);
  auto a = httptest::Call(table, c.Method, c.Target, {}, headers);
  std::string what = c.Method + " " + c.Target + " [" + c.Authorization + "]";
  EXPECT_EQ(a.Status, c.Status) << what;
  EXPECT_EQ(a.Body, c.Body) << what;
  EXPECT_EQ(std::string(a.Headers["Allow"]), c.Allow) << what;
  // Comparing the value alone would not tell a missing header from an empty one, nor show a second
  // one; the count does.
  EXPECT_EQ(a.Headers.count("Allow"), c.Allow.empty() ? 0u : 1u) << what;
}

const std::string notFound = "404 page not found\n";

// A wrong method gives 405 with the right one in Allow, also for HEAD on a GET route, while the
// unknown method FOO gives 405 without Allow. A trailing slash can matter: /health/ is 404, though
// /api/admin/users/ answers like /api/admin/users. Below /api/user and /api/admin the checks come
// before the 404, so /api/user/nothing is 401 without the header and 404 with it. The segment
// summary is a route when it stands last, and the name parameter in summary/manifest.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTable,
    ::testing::Values(
        Case{"GET", "/health", "", 200, "OK", ""}, Case{"HEAD", "/health", "", 405, "", "GET"},
        Case{"POST", "/health/", "", 404, notFound, ""},
        Case{"GET", "/nothing", "", 404, notFound, ""},
        Case{"GET", "/api/login", "", 405, "", "POST"},
        Case{"POST", "/api/login/", "", 404, notFound, ""},
        Case{"POST", "/api/login", "", 200, "login", ""},
        Case{"OPTIONS", "/api/register", "", 405, "", "POST"},
        Case{"POST", "/api/register", "", 200, "register", ""},
        Case{"FOO", "/health", "", 405, "", ""},
        Case{"POST", "/authserver/authenticate", "", 200, "authenticate", ""},
        Case{"POST", "/sessionserver/session/minecraft/join", "", 200, "join", ""},
        Case{"GET", "/sessionserver/session/minecraft/profile/0123abcd", "", 200,
             "profile uuid=0123abcd", ""},
        Case{"GET", "/api/user/nothing", "", 401, "Authorization header required\n", ""},
        Case{"GET", "/api/user/nothing", "user", 404, notFound, ""},
        Case{"GET", "/api/user/me", "user", 200, "me", ""},
        Case{"POST", "/api/user/me", "user", 405, "", "GET"},
        Case{"POST", "/api/user/skin", "user", 200, "skin", ""},
        Case{"GET", "/api/admin/nothing", "user", 403, "Forbidden: insufficient permissions\n", ""},
        Case{"GET", "/api/admin/nothing", "admin", 404, notFound, ""},
        Case{"GET", "/api/admin/users", "", 401, "Authorization header required\n", ""},
        Case{"GET", "/api/admin/users", "admin", 200, "users", ""},
        Case{"GET", "/api/admin/users/", "admin", 200, "users", ""},
        Case{"PATCH", "/api/admin/users/7/role", "admin", 200, "role id=7", ""},
        Case{"POST", "/api/admin/modpacks/import", "admin", 200, "import", ""},
        Case{"GET", "/api/users", "", 404, notFound, ""},
        Case{"GET", "/api/launcher/modpacks/summary", "", 200, "summary", ""},
        Case{"GET", "/api/launcher/modpacks/summary/manifest", "", 200, "manifest name=summary",
             ""},
        Case{"GET", "/api/launcher/modpacks/vanilla/manifest", "", 200, "manifest name=vanilla",
             ""},
        // The game protocol, at the root and under the API root alike; nothing behind a check.
        Case{"GET", "/api/yggdrasil", "", 200, "apiroot", ""},
        Case{"GET", "/api/yggdrasil/", "", 200, "apiroot", ""},
        Case{"POST", "/api/yggdrasil", "", 405, "", "GET"},
        Case{"GET", "/api/yggdrasil/nothing", "", 404, notFound, ""},
        Case{"GET", "/api/yggdrasil/api/user/me", "", 404, notFound, ""},
        Case{"POST", "/authserver/refresh", "", 200, "refresh", ""},
        Case{"POST", "/api/yggdrasil/authserver/refresh", "", 200, "refresh", ""},
        Case{"POST", "/authserver/validate", "", 200, "validate", ""},
        Case{"POST", "/api/yggdrasil/authserver/validate", "", 200, "validate", ""},
        Case{"POST", "/authserver/invalidate", "", 200, "invalidate", ""},
        Case{"POST", "/api/yggdrasil/authserver/invalidate", "", 200, "invalidate", ""},
        Case{"POST", "/authserver/signout", "", 200, "signout", ""},
        Case{"POST", "/api/yggdrasil/authserver/signout", "", 200, "signout", ""},
        Case{"POST", "/api/yggdrasil/authserver/authenticate", "", 200, "authenticate", ""},
        Case{"GET", "/authserver/validate", "", 405, "", "POST"},
        Case{"GET", "/sessionserver/session/minecraft/hasJoined?username=a&serverId=b", "", 200,
             "hasjoined", ""},
        Case{"GET", "/api/yggdrasil/sessionserver/session/minecraft/hasJoined", "", 200,
             "hasjoined", ""},
        Case{"POST", "/sessionserver/session/minecraft/hasJoined", "", 405, "", "GET"},
        Case{"POST", "/api/yggdrasil/sessionserver/session/minecraft/join", "", 200, "join", ""},
        Case{"GET", "/api/yggdrasil/sessionserver/session/minecraft/profile/0123abcd", "", 200,
             "profile uuid=0123abcd", ""},
        Case{"POST", "/api/profiles/minecraft", "", 200, "lookup", ""},
        Case{"POST", "/api/yggdrasil/api/profiles/minecraft", "", 200, "lookup", ""},
        Case{"GET", "/api/profiles/minecraft", "", 405, "", "POST"},
        Case{"POST", "/api/profiles/minecraft/", "", 404, notFound, ""}));

// Over a real connection: the sniffed type of the health check, the request log and the
// recoverer in front of every route.
TEST(Routes, ServedWithRequestLogAndRecoverer) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const Stubs s = stubs();
  explodingJoin = true;
  // Declared before router and srv and so destroyed after them: the flag falls back only once the
  // server object is gone, also when an ASSERT returns early.
  struct Restore {
    ~Restore() { explodingJoin = false; }
  } restore;
  auto router = server::NewRouter(s, std::make_shared<http::LineWriter>(fds[1], false));
  httptest::TestServer srv(router.Build(), 2, 2);

  auto r = httptest::Fetch(srv.Port(), httptest::Get("/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "OK");
  EXPECT_EQ(r->Header("Content-Length"), "2");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");

  r = httptest::Fetch(srv.Port(), httptest::Get("/api/servers"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");  // JSON text, sniffed

  ::fflush(stderr);
  int savedErr = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);  // the panic report
  httptest::RawClient c(srv.Port());
  // Both requests go out in one string, so the second follows the failing one on the same
  // connection. Content-Length: 0 ends the POST, and the bytes after its blank line are the GET.
  ASSERT_TRUE(
      c.Send("POST /sessionserver/session/minecraft/join HTTP/1.1\r\nHost: t\r\n"
             "Content-Length: 0\r\n\r\n" +
             httptest::Get("/health")));
  auto failed = c.Read();
  auto next = c.Read();
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(devnull);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, 500);
  EXPECT_EQ(failed->Body, "");
  ASSERT_TRUE(next);  // the same connection goes on
  EXPECT_EQ(next->Body, "OK");
  ASSERT_TRUE(srv.Shutdown(std::chrono::seconds(5)).has_value());

  std::string logged;
  char buf[4096];
  // The write end is still open here, so a blocking read would wait for more after the last line;
  // with O_NONBLOCK the empty pipe makes read return -1, which ends the loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) logged.append(buf, n);
  ::close(fds[0]);
  ::close(fds[1]);
  std::vector<std::string> lines;
  for (std::size_t pos = 0, end; (end = logged.find('\n', pos)) != std::string::npos; pos = end + 1)
    lines.push_back(logged.substr(pos, end - pos));
  ASSERT_EQ(lines.size(), 4u) << logged;
  // Drops what precedes the first " - ", and the comparisons below stop after "in ", so only
  // status and byte count are checked. A line without " - " makes substr throw, which fails the
  // test.
  auto tail = [](const std::string& line) { return line.substr(line.find(" - ")); };
  EXPECT_TRUE(tail(lines[0]).starts_with(" - 200 2B in ")) << lines[0];
  EXPECT_TRUE(tail(lines[1]).starts_with(" - 200 57B in ")) << lines[1];
  EXPECT_TRUE(tail(lines[2]).starts_with(" - 500 0B in ")) << lines[2];
  EXPECT_NE(lines[2].find("\"POST http://t/sessionserver/session/minecraft/join HTTP/1.1\""),
            std::string::npos);
  EXPECT_TRUE(tail(lines[3]).starts_with(" - 200 2B in ")) << lines[3];
}

}  // namespace
