/*
 * Checks the server list's JSON, its optional availability members and its failure answer against
 * a real database. Each test inserts its own rows, then sends a request through call(), which
 * either runs the handler directly on a pool or goes over HTTP to a running App. Both ways fill
 * the same Answer, so their results can be compared field by field. The tests share one database,
 * which the fixture clears before each of them.
 */
#include "api/server_handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>
#include <string>

#include "database/fixture.h"
#include "http/support.h"
#include "lib/http/request.h"
#include "lib/http/response.h"
#include "support/app.h"

namespace {

using accountstest::awaitable;
using accountstest::Db;

// Built on first use and then kept for the rest of the process, so rows outlive a test unless they
// are cleared.
Db& db() {
  static Db d("monitoring_server_handler");
  return d;
}

struct Answer {
  int Status = 0;
  std::string ContentType;
  std::string Body;
};

// A request through the handler alone, on a pool for `url`, or over HTTP to the service's App
// (route table and token check in place).
Answer call(const std::string& url, bool viaRoutes, std::string_view method, http::Fields headers,
            std::string_view target = "/api/servers") {
  Answer out;
  if (viaRoutes) {
    // Each routed call starts its own App, which lives until this branch returns, so the exchange
    // must finish within it.
    testsupport::RunningApp app(testsupport::AppConfig(url), testsupport::Quiet(),
                                testsupport::Reach::AtFirstUse);
    std::string req =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& f : headers)
      req += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    // The empty line ends the header block. No body follows, even for POST, and the server is
    // asked to close the connection after its answer.
    req += "Connection: close\r\n\r\n";
    auto r = httptest::Fetch(app.Port(), req);
    if (!r) throw std::runtime_error("no answer");
    out.Status = r->Status;
    out.ContentType = std::string(r->Header("Content-Type"));
    out.Body = r->Body;
    return out;
  }
  // The lambda moves headers out and writes to out by reference, so it can run only once and must
  // finish before out is returned.
  accountstest::WithPool(url, [&](pg::Pool& pool) -> awaitable<void> {
    database::ServerRepository repo(pool);
    api::ServerHandler handler(repo);
    auto req = http::Request::Make(method, target, {}, std::move(headers));
    http::ResponseWriter w;
    co_await handler.GetServers(w, *req);
    // Read after the co_await, when the handler has finished writing, and copied into out because
    // w ends with this coroutine.
    out.Status = w.Status();
    out.ContentType = std::string(w.Header()["Content-Type"]);
    out.Body = std::string(w.Body());
  });
  return out;
}

Answer get(const std::string& url, http::Fields headers = {},
           std::string_view target = "/api/servers") {
  return call(url, false, "GET", std::move(headers), target);
}

class ServerList : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }
};

// The first pass has an empty table. The second adds one disabled row, and both must give the JSON
// literal null, not an empty array.
TEST_F(ServerList, NoEnabledServerIsNull) {
  for (bool withDisabled : {false, true}) {
    if (withDisabled)
      db().Exec(
          "INSERT INTO game_servers (name, address, is_enabled, motd, player_count) "
          "VALUES ('Off', 'off.example', false, 'hidden', 5)");
    Answer a = get(db().Url());
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.ContentType, "application/json");
    EXPECT_EQ(a.Body, "null\n");
  }
}

TEST_F(ServerList, NeverPolledServerHasSixNullStatusMembers) {
  // The id comes from the database, so it is read back and spliced into the expected text.
  // Comparing the whole body also pins the order of the members.
  std::string id = db().Value(
      "INSERT INTO game_servers (name, address) VALUES ('Lobby', 'lobby.example') RETURNING id");
  Answer a = get(db().Url());
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body,
            "[{\"id\":" + id +
                ",\"name\":\"Lobby\",\"address\":\"lobby.example\",\"is_enabled\":true,"
                "\"last_polled_at\":null,\"motd\":null,\"player_count\":null,"
                "\"max_players\":null,\"version_name\":null,\"ping_proxy_server\":null}]\n");
}

TEST_F(ServerList, PolledServersInNameOrderWithEscapedMotd) {
  // Rows go in as b, a, c, so a result of a, b shows that the list is sorted and the disabled row
  // left out. The doubled backslash leaves \x1b for SQL, where the E'' string turns it into the
  // escape byte.
  db().Exec(
      "INSERT INTO game_servers (name, address, is_enabled, status_json, last_polled_at, motd, "
      "player_count, max_players, version_name, ping_backend_server) VALUES "
      "('b-survival', 'b.example:25570', true, '{\"secret\":1}', "
      "'2024-05-01 12:00:00.5+00', E'\\x1b[92mHi\\x1b[0m <&>', 3, 20, '1.20.2', 12), "
      "('a-creative', 'a.example', true, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "('c-hidden', 'c.example', false, NULL, NULL, 'x', 1, 1, 'x', 1)");
  Answer a = get(db().Url());
  ASSERT_EQ(a.Status, 200);
  ASSERT_EQ(a.ContentType, "application/json");
  ASSERT_TRUE(a.Body.ends_with("]\n"));
  // The raw document is never sent, and the escape character is written as \u001b.
  EXPECT_EQ(a.Body.find("secret"), std::string::npos);
  EXPECT_NE(a.Body.find(R"("motd":"\u001b[92mHi\u001b[0m \u003c\u0026\u003e")"), std::string::npos)
      << a.Body;

  auto list = boost::json::parse(a.Body).as_array();
  // Fatal on mismatch, since list[1] is read below.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "a-creative");
  const auto& b = list[1].as_object();
  EXPECT_EQ(b.at("name"), "b-survival");
  EXPECT_EQ(b.at("address"), "b.example:25570");
  EXPECT_EQ(b.at("is_enabled"), true);
  EXPECT_EQ(b.at("motd"), "\x1b[92mHi\x1b[0m <&>");
  EXPECT_EQ(b.at("player_count"), 3);
  EXPECT_EQ(b.at("max_players"), 20);
  EXPECT_EQ(b.at("version_name"), "1.20.2");
  // The value stored in column ping_backend_server is published under this other name, and the
  // column's own name must not appear.
  EXPECT_EQ(b.at("ping_proxy_server"), 12);
  EXPECT_FALSE(b.contains("ping_backend_server"));
  EXPECT_FALSE(b.contains("status_json"));
  // The instant is what was stored, whatever zone the client gives it.
  std::string polledAt(b.at("last_polled_at").as_string());
  EXPECT_EQ(db().Value("SELECT ($1::timestamptz = '2024-05-01 12:00:00.5+00')::text", {polledAt}),
            "true")
      << polledAt;
  // The half second must survive formatting. A zone offset of whole minutes leaves the seconds at
  // 00.5.
  EXPECT_NE(polledAt.find(":00.5"), std::string::npos) << polledAt;
}

// The route is public: it sits outside the token check, so a token, valid or not, changes
// nothing.
TEST_F(ServerList, RouteIsPublic) {
  db().Exec("INSERT INTO game_servers (name, address) VALUES ('One', 'one.example')");
  Answer direct = get(db().Url());
  ASSERT_EQ(direct.Status, 200);
  http::Fields bogus;
  bogus.set("Authorization", "Bearer not-a-token");
  // The first pass sends no Authorization header, the second a malformed token. Both must match
  // the answer of the handler called directly.
  for (const auto& headers : {http::Fields{}, bogus}) {
    Answer routed = call(db().Url(), true, "GET", headers);
    EXPECT_EQ(routed.Status, 200);
    EXPECT_EQ(routed.Body, direct.Body);
    EXPECT_EQ(routed.ContentType, "application/json");
  }
  // Sent without a token, yet the answer is 405 rather than an authorization error.
  EXPECT_EQ(call(db().Url(), true, "POST", {}).Status, 405);
}

// ?include=status adds since when each server answers or stays silent; any other include, or
// none, is the list as it always was.
TEST_F(ServerList, IncludeStatusAddsAvailability) {
  db().Exec(
      "INSERT INTO game_servers (name, address, last_polled_at, motd, online_since, "
      "offline_since) VALUES "
      "('up', 'up.example', '2024-05-01 12:00:00+00', 'hi', '2024-04-01 00:00:00+00', NULL), "
      "('down', 'down.example', '2024-05-01 11:00:00+00', 'bye', NULL, '2024-05-01 11:01:00+00'), "
      "('new', 'new.example', NULL, NULL, NULL, NULL)");
  Answer plain = get(db().Url());
  // The value must match a whole word, so "statuses" doesn't count, and a bare status key isn't an
  // include.
  for (std::string target : {"/api/servers?include=other", "/api/servers?include=",
                             "/api/servers?include=statuses", "/api/servers?status"})
    EXPECT_EQ(get(db().Url(), {}, target).Body, plain.Body) << target;

  // The value is a comma-separated list, so status is also found after id.
  for (std::string target : {"/api/servers?include=status", "/api/servers?include=id,status"}) {
    SCOPED_TRACE(target);
    Answer a = get(db().Url(), {}, target);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.ContentType, "application/json");
    auto list = boost::json::parse(a.Body).as_array();
    auto want = boost::json::parse(plain.Body).as_array();
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // A copy, so that erasing the three added members leaves list[i] intact for the size check.
      // What remains must equal the plain entry: 10 members plus 3 makes 13.
      auto o = list[i].as_object();
      for (auto k : {"online", "online_since", "offline_since"}) o.erase(k);
      EXPECT_EQ(o, want[i].as_object());
      EXPECT_EQ(list[i].as_object().size(), 13u);
    }
    EXPECT_EQ(list[0].at("name"), "down");
    // The flag follows from which instant is set: offline_since alone gives false, online_since
    // alone gives true, and neither, as for the unpolled "new", gives null.
    EXPECT_EQ(list[0].at("online"), false);
    EXPECT_TRUE(list[0].at("online_since").is_null());
    EXPECT_EQ(list[1].at("name"), "new");
    EXPECT_TRUE(list[1].at("online").is_null());
    EXPECT_TRUE(list[1].at("online_since").is_null());
    EXPECT_TRUE(list[1].at("offline_since").is_null());
    EXPECT_EQ(list[2].at("online"), true);
    EXPECT_TRUE(list[2].at("offline_since").is_null());
    // "up" sorts last, so its added members close the body. Matching the raw text fixes their
    // order and the UTC form ending in Z.
    EXPECT_TRUE(a.Body.ends_with(R"("online":true,"online_since":"2024-04-01T00:00:00Z",)"
                                 R"("offline_since":null}])"
                                 "\n"))
        << a.Body;
  }
  // With all rows disabled, the extended list is null as well, just like the plain one.
  db().Exec("UPDATE game_servers SET is_enabled = false");
  EXPECT_EQ(get(db().Url(), {}, "/api/servers?include=status").Body, "null\n");
}

TEST_F(ServerList, DatabaseFailureIs500) {
  // Nothing listens on port 1 of the loopback.
  Answer a = get("postgresql://postgres@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=5");
  // The refused connection surfaces as a plain-text 500 with a fixed message that carries no
  // database detail.
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(a.Body, "Failed to get servers\n");
}

}  // namespace
