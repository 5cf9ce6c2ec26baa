// The composition root with Configs as values: its start-up checks in their order, every route of
// the table served by a component, and shutdown ending the tasks of its group.
#include "server/app.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/fixture.h"
#include "http/support.h"
#include "lib/crypto/jwt.h"
#include "support/app.h"

namespace {

namespace asio = boost::asio;
using accountstest::LogCapture;

// Built on the first call and kept until the process ends, so the tests here share one database
// and see the rows earlier ones left. A test that needs it empty has to call Clear() itself.
accountstest::Db& db() {
  static accountstest::Db d("server_app");
  return d;
}

// A configuration that passes the start-up checks, returned by value so that each test can spoil
// or extend its own copy. The secret must stay the same text as the one
// EveryRouteIsServedByItsComponent signs its token with, or that test gets 401 answers.
server::Config config() {
  server::Config c = testsupport::AppConfig(db().Url());
  c.JWTSecretKey = "app test secret";
  return c;
}

struct StartCase {
  std::string Name;
  // Applied to a fresh config(), so a case states only what differs from a working set-up.
  std::function<void(server::Config&)> Change;
  std::string Level, Msg;  // the failure's record; Msg may be a prefix ending in ": "
};

class StartUp : public ::testing::TestWithParam<StartCase> {};

// Only the first failed check speaks, and start-up goes no further.
TEST_P(StartUp, ReportsTheFirstFailedCheck) {
  const StartCase& c = GetParam();
  server::Config cfg = config();
  c.Change(cfg);
  // Capturing has to begin before the App is built, because the failure is logged while the
  // constructor runs and throws.
  LogCapture log;
  EXPECT_THROW(testsupport::RunningApp(cfg, testsupport::Quiet()), std::runtime_error);
  auto text = log.Text();
  std::vector<boost::json::object> records;
  // Cuts the captured text into lines and parses each as a JSON object. For "{}\n{}\n" the pairs
  // of pos and end are 0 and 2, then 3 and 5; from 6 no newline is found and the loop stops. A
  // line that isn't JSON makes parse throw, which fails the test.
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
    records.push_back(boost::json::parse(text.substr(pos, end - pos)).as_object());
  ASSERT_FALSE(records.empty());
  const auto& last = records.back();
  EXPECT_EQ(last.at("level").as_string(), c.Level);
  std::string msg(last.at("msg").as_string());
  // A prefix is enough where the message goes on with the detail of the failed connection, which
  // the test doesn't pin down.
  if (c.Msg.ends_with(": "))
    EXPECT_TRUE(msg.starts_with(c.Msg)) << msg;
  else
    EXPECT_EQ(msg, c.Msg);
  // Looks at the earlier records too: besides the failure itself, only the successful connection
  // may have been logged. A second check that complained as well would show up here.
  for (const auto& r : records) {
    std::string m(r.at("msg").as_string());
    EXPECT_TRUE(r == last || m == "Successfully connected to PostgreSQL") << m;
  }
}

// The cases pin the order of the checks: each of the first six also breaks a setting that is
// checked later, and expects only the earlier one to be reported. The order is database URL, ping,
// key path, domain, reading the key, modpack store, networks. The last two break one setting each.
// When adding a check, spoil the one after it in the same case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartUp,
    ::testing::Values(
        StartCase{"NoDatabaseUrl",
                  [](server::Config& c) {
                    c.DatabaseURL.clear();
                    c.RSAPrivateKeyPath.clear();
                  },
                  "INFO", "DATABASE_URL environment variable is not set"},
        StartCase{"DatabaseRefuses",
                  [](server::Config& c) {
                    // The URL is well formed, so the check for a missing one passes and the
                    // failure comes from connecting. Port 1 on loopback normally has no listener,
                    // so the connection is refused at once instead of running into a timeout.
                    c.DatabaseURL = "postgresql://postgres@127.0.0.1:1/none?sslmode=disable";
                    c.RSAPrivateKeyPath.clear();
                  },
                  "INFO", "Unable to ping database: "},
        StartCase{"NoKeyPathNorDomain",
                  [](server::Config& c) {
                    c.RSAPrivateKeyPath.clear();
                    c.AppDomain.clear();
                  },
                  "ERROR", "RSA_PRIVATE_KEY_PATH environment variable is not set"},
        StartCase{"NoDomainNorStore",
                  [](server::Config& c) {
                    c.AppDomain.clear();
                    c.ModpacksStoragePath.clear();
                  },
                  "ERROR", "APP_DOMAIN environment variable is not set"},
        StartCase{"UnreadableKeyNoStore",
                  [](server::Config& c) {
                    // The path is set, which gets past the check for a missing variable; the
                    // failure comes only when the key file is opened.
                    c.RSAPrivateKeyPath = "/nonexistent/key.pem";
                    c.ModpacksStoragePath.clear();
                  },
                  "ERROR", "Failed to create profile service"},
        StartCase{"NoStoreBadNetworks",
                  [](server::Config& c) {
                    c.ModpacksStoragePath.clear();
                    c.DownloadAllowNetworks = "mirror.internal";
                  },
                  "ERROR", "MODPACKS_STORAGE_PATH environment variable is not set"},
        StartCase{"BadNetworks",
                  [](server::Config& c) { c.DownloadAllowNetworks = "10.0.0.0/8, 10.1.0.0/33"; },
                  "ERROR", "Invalid DOWNLOAD_ALLOW_NETWORKS"},
        StartCase{"BadLoginFailures", [](server::Config& c) { c.LoginFailuresPerMinute = "ten"; },
                  "ERROR", "Invalid LOGIN_FAILURES_PER_MINUTE"}),
    [](const auto& info) { return info.param.Name; });

// Every route of the table reaches a handler of the App: none answers as an unknown path would.
TEST(App, EveryRouteIsServedByItsComponent) {
  db().Clear();
  testsupport::RunningApp app(config(), testsupport::Quiet());
  // The exp claim counts seconds since 1970, and 4102444800 is the start of the year 2100, so the
  // token doesn't run out. The admin role is there for the routes under /api/admin/.
  auto token = *crypto::SignHS256(
      boost::json::object{{"user_id", 1}, {"role", "admin"}, {"exp", 4102444800}},
      "app test secret");
  struct Route {
    std::string Method, Target;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/register"},
      {"POST", "/api/login"},
      {"GET", "/api/servers"},
      {"GET", "/api/launcher/modpacks/vanilla/manifest"},
      {"GET", "/api/launcher/modpacks/summary"},
      {"POST", "/authserver/authenticate"},
      {"POST", "/sessionserver/session/minecraft/join"},
      {"GET", "/sessionserver/session/minecraft/profile/0f8fad5bd9cb469fa16570867728950e"},
      {"POST", "/authserver/refresh"},
      {"POST", "/authserver/validate"},
      {"POST", "/authserver/invalidate"},
      {"POST", "/authserver/signout"},
      {"GET", "/sessionserver/session/minecraft/hasJoined?username=a&serverId=b"},
      {"POST", "/api/profiles/minecraft"},
      {"GET", "/api/yggdrasil"},
      {"GET", "/api/yggdrasil/"},
      {"POST", "/api/yggdrasil/authserver/authenticate"},
      {"POST", "/api/yggdrasil/authserver/refresh"},
      {"POST", "/api/yggdrasil/authserver/validate"},
      {"POST", "/api/yggdrasil/authserver/invalidate"},
      {"POST", "/api/yggdrasil/authserver/signout"},
      {"POST", "/api/yggdrasil/sessionserver/session/minecraft/join"},
      {"GET", "/api/yggdrasil/sessionserver/session/minecraft/hasJoined?username=a&serverId=b"},
      {"GET",
       "/api/yggdrasil/sessionserver/session/minecraft/profile/0f8fad5bd9cb469fa16570867728950e"},
      {"POST", "/api/yggdrasil/api/profiles/minecraft"},
      {"POST", "/api/user/skin"},
      {"GET", "/api/user/me"},
      {"POST", "/api/admin/modpacks/import"},
      {"GET", "/api/admin/users"},
      {"PATCH", "/api/admin/users/1/role"},
      {"GET", "/api/admin/modpacks/import/some-id"},
      {"GET", "/api/admin/modpacks"},
      {"PATCH", "/api/admin/modpacks/1"},
      {"GET", "/api/admin/servers"},
      {"POST", "/api/admin/servers"},
      {"PATCH", "/api/admin/servers/1"},
      {"DELETE", "/api/admin/servers/1"},
  };
  for (const auto& r : routes) {
    // Every route gets the same request, with a token and an empty body, whether it needs them or
    // not. Connection: close gives each route a connection of its own.
    std::string req = r.Method + " " + r.Target +
                      " HTTP/1.1\r\nHost: test\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto answer = httptest::Fetch(app.Port(), req);
    ASSERT_TRUE(answer) << r.Target;
    // Handlers are free to refuse the empty body or miss a record, so success isn't required. What
    // is ruled out is a known path with the wrong method (405), the router's own text for an
    // unknown path, and a rejected token (401). A 404 with another body passes, since it comes
    // from a handler.
    EXPECT_NE(answer->Status, 405) << r.Method << " " << r.Target;
    EXPECT_NE(answer->Body, "404 page not found\n") << r.Method << " " << r.Target;
    EXPECT_NE(answer->Status, 401) << r.Method << " " << r.Target;
  }
}

// Waits for the group's cancellation on a timer of its own, then says so.
asio::awaitable<void> untilCancelled(const base::Context& ctx, std::atomic<bool>& ended) {
  auto strand = co_await asio::this_coro::executor;
  // A timer set to the largest time point doesn't expire by itself, so only cancel() ends the
  // wait. It is shared with the callback because a posted cancel may still be queued when this
  // coroutine has finished.
  auto timer = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  // Cancellation may come from another thread, and a timer must not be used from two threads at
  // once, so the cancel is posted to the strand. As the coroutine holds the strand until it
  // suspends, the posted cancel can't run before async_wait has begun and be lost. The
  // registration is kept in stop until the coroutine ends.
  auto stop = ctx.OnCancel([timer, strand] { asio::post(strand, [timer] { timer->cancel(); }); });
  // With as_tuple the aborted wait returns its error code instead of throwing; an exception would
  // skip the line that sets ended.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ended = true;
}

// Work spawned into the root's group (as the poller is, and janitor runs are) is cancelled and
// waited for by shutdown; the poller says it stopped before the App is gone.
TEST(App, ShutdownEndsTheTasksOfItsGroup) {
  // The flag and the log live outside the inner block because shutdown happens when app is
  // destroyed at its end, and the task still writes the flag then.
  std::atomic<bool> ended{false};
  LogCapture log;
  {
    server::AppOptions o = testsupport::Quiet();
    o.Poll = true;
    testsupport::RunningApp app(config(), o);
    auto& tasks = app.App().Tasks();
    tasks.Spawn(asio::make_strand(app.Threads().Io()), untilCancelled(tasks.Ctx(), ended));
    EXPECT_FALSE(ended);
  }
  EXPECT_TRUE(ended);
  auto msgs = log.Messages();
  // The position of the first such message, or the number of messages when there is none. With
  // five messages a missing one yields 5, which is why the last check below compares the poller's
  // stop with the size.
  auto at = [&](const std::string& m) {
    return std::find(msgs.begin(), msgs.end(), m) - msgs.begin();
  };
  EXPECT_LT(at("Starting server poller..."), at("Shutting down server..."));
  EXPECT_LT(at("Server exiting"), at("Stopping server poller..."));
  EXPECT_LT(at("Stopping server poller..."), static_cast<long>(msgs.size()));
}

// The App sweeps leftovers as a task of its group from start-up on: an old texture file that no
// profile names goes, the one a profile names stays.
TEST(App, SweepsLeftoversFromStartUp) {
  server::Config c = config();
  c.TexturesStoragePath = (testsupport::ScratchDir() / "swept-textures").string();
  c.TempDir = (testsupport::ScratchDir() / "swept-temp").string();
  std::filesystem::create_directories(c.TexturesStoragePath);
  std::filesystem::create_directories(c.TempDir);
  std::string used(40, 'a'), unused(40, 'b');
  std::int64_t id = db().InsertUser("sweep_user", "sweep@example.com", "x");
  // This only changes a profile row that already exists, so it relies on InsertUser having made
  // one. It must happen before the App starts, or the sweep could find the file unnamed.
  db().Exec("UPDATE profiles SET skin_hash = $1 WHERE user_id = $2", {used, std::to_string(id)});
  // Despite its name, days holds seconds since 1970, for the moment 48 hours ago.
  auto days = std::chrono::duration_cast<std::chrono::seconds>(
                  (std::chrono::system_clock::now() - std::chrono::hours(48)).time_since_epoch())
                  .count();
  // utimensat takes the access time first and the modification time second; both are set back.
  const struct timespec old[2] = {{days, 0}, {days, 0}};
  for (const auto& name : {used, unused}) {
    auto path = std::filesystem::path(c.TexturesStoragePath) / name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the times are changed. A later write would make the file new again.
    std::ofstream(path) << "skin";
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  }
  server::AppOptions o = testsupport::Quiet();
  o.Sweep = true;
  testsupport::RunningApp app(c, o);
  auto gone = std::filesystem::path(c.TexturesStoragePath) / unused;
  // Polls for up to about 30 seconds (3000 times 10 ms), as the sweep runs in the background and
  // gives the test no signal when it is done.
  for (int i = 0; i < 3000 && std::filesystem::exists(gone); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(gone));
  // Checked after the other file has gone, which shows that the sweep really ran; earlier, a file
  // still in place would prove nothing.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(c.TexturesStoragePath) / used));
}

}  // namespace
