// The administrators' game servers and modpacks through the service's App: the checks in front
// of them, their answers and refusals, the poller picking changes up, and retired modpacks.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/admin_harness.h"
#include "database/fixture.h"
#include "importer/support.h"
#include "lib/mcping/framing.h"
#include "mcping/test_servers.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using admintest::AdminApp;
using admintest::Eventually;
using admintest::Json;
using namespace std::chrono_literals;

// One database serves the tests of this file: it is made on first use, and the apps get its Url(),
// so rows written here with Exec are what the routes read. A test must not count on rows that
// another one left, since SetUp clears them.
accountstest::Db& db() {
  static accountstest::Db d("admin_routes");
  return d;
}

// What the server and modpack routes answer when the body is no JSON object or a member has the
// wrong type. The newline belongs to the answer, as the bodies are compared whole.
const std::string kBadBody = "Invalid request body\n";

// Boost.JSON keeps the members of an object in the order they were parsed, so comparing this list
// with kServerKeys checks the order of the answer as well as its names. The value must be an
// object.
std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// The order is that of the answer and matters to the comparisons. The public list with
// ?include=status puts three more members after these ten.
const std::vector<std::string> kServerKeys = {
    "id",   "name",         "address",     "is_enabled",   "last_polled_at",
    "motd", "player_count", "max_players", "version_name", "ping_proxy_server"};

class AdminRoutes : public ::testing::Test {
 protected:
  // Clearing comes before a test and not after it. The tests address their first row as id 1, so
  // the ids have to start over along with the rows.
  void SetUp() override { db().Clear(); }
};

// ---- the checks in front of every new route ----

TEST_F(AdminRoutes, OnlyAdministratorsGetThrough) {
  AdminApp app(db().Url());
  // A Body of nullopt stands for a request sent without one, as for the GET and DELETE routes.
  struct Route {
    std::string Method, Target;
    std::optional<std::string> Body;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/admin/servers", std::nullopt},
      {"POST", "/api/admin/servers", R"({"name":"x","address":"x.example"})"},
      {"PATCH", "/api/admin/servers/1", R"({"name":"y"})"},
      {"DELETE", "/api/admin/servers/1", std::nullopt},
      {"GET", "/api/admin/modpacks", std::nullopt},
      {"PATCH", "/api/admin/modpacks/1", R"({"is_active":false})"},
      {"GET", "/api/admin/modpacks/import/some-id", std::nullopt},
      {"GET", "/api/admin/users?include=id", std::nullopt},
  };
  // Both rows get id 1, the id in the targets above, so a request that slipped past the checks
  // would find something to change and the comparisons at the end would show it.
  db().Exec("INSERT INTO game_servers (name, address) VALUES ('kept', 'kept.example')");
  db().Exec("INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ('p', 'P', '1')");
  for (const auto& route : routes) {
    SCOPED_TRACE(route.Method + " " + route.Target);
    // An empty role sends no Authorization header, which is a 401; a known user of another role
    // gets a 403 below.
    auto none = app.As("", route.Method, route.Target, route.Body);
    EXPECT_EQ(none.Status, 401);
    EXPECT_EQ(none.Body, "Authorization header required\n");
    // "Admin" is refused like "user": the role is compared with its case.
    for (std::string role : {"user", "Admin", ""}) {
      if (role.empty()) continue;
      auto refused = app.As(role, route.Method, route.Target, route.Body);
      EXPECT_EQ(refused.Status, 403) << role;
      EXPECT_EQ(refused.Body, "Forbidden: insufficient permissions\n") << role;
    }
  }
  // Joining the two columns checks both at once: a PATCH that got through would have made the name
  // "y", a DELETE would have taken the row away.
  EXPECT_EQ(db().Value("SELECT name || address FROM game_servers"), "keptkept.example");
  EXPECT_EQ(db().Value("SELECT is_active::text FROM modpacks"), "true");
}

// The import's own path keeps its 405 for every other method: "import" is never a modpack id.
TEST_F(AdminRoutes, TheImportPathIsNoModpackID) {
  AdminApp app(db().Url());
  for (std::string method : {"GET", "PATCH", "DELETE", "PUT"}) {
    auto r = app.Admin(method, "/api/admin/modpacks/import");
    EXPECT_EQ(r.Status, 405) << method;
    // The number of header lines is checked too, so that the methods of the path with an id do not
    // turn up beside POST.
    EXPECT_EQ(r.Count("Allow"), 1u) << method;
    EXPECT_EQ(r.Header("Allow"), "POST") << method;
  }
  // One segment further the path belongs to the progress of an import, which can be asked for but
  // not posted to.
  auto progress = app.Admin("POST", "/api/admin/modpacks/import/an-id");
  EXPECT_EQ(progress.Status, 405);
  EXPECT_EQ(progress.Header("Allow"), "GET");
  auto onServers = app.Admin("PUT", "/api/admin/servers/1");
  EXPECT_EQ(onServers.Status, 405);
  // This path takes PATCH and DELETE, and each method comes in an Allow line of its own.
  EXPECT_EQ(onServers.Count("Allow"), 2u);
}

// ---- game servers ----

TEST_F(AdminRoutes, ServersAreAddedListedChangedAndRemoved) {
  AdminApp app(db().Url());
  auto empty = app.Admin("GET", "/api/admin/servers");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  // With no rows the administrators get an empty array, where the public list answers null.
  EXPECT_EQ(empty.Body, "[]\n");

  auto added = app.Admin("POST", "/api/admin/servers",
                         R"({"name":"Survival","address":"play.example:25566"})");
  ASSERT_EQ(added.Status, 201) << added.Body;
  EXPECT_EQ(added.Header("Content-Type"), "application/json");
  // Comparing the text and not the parsed value fixes the order of the members, the closing
  // newline, and that a server never polled has its status members present as null.
  EXPECT_EQ(added.Body,
            R"({"id":1,"name":"Survival","address":"play.example:25566","is_enabled":true,)"
            R"("last_polled_at":null,"motd":null,"player_count":null,"max_players":null,)"
            R"("version_name":null,"ping_proxy_server":null})"
            "\n");
  // Three liberties in one request: a trailing slash on the path, a member name in capitals, and
  // an IPv6 address, which needs its brackets when a port follows.
  auto off = app.Admin("POST", "/api/admin/servers/",
                       R"({"NAME":"Creative <b>","address":"[::1]:25565","is_enabled":false})");
  ASSERT_EQ(off.Status, 201) << off.Body;
  EXPECT_EQ(Json(off).at("is_enabled"), false);
  EXPECT_EQ(Json(off).at("name"), "Creative <b>");
  // A status the poller stored earlier shows in the list.
  db().Exec(
      "UPDATE game_servers SET motd = 'hi', player_count = 3, max_players = 10, "
      "last_polled_at = now() WHERE id = 1");

  // Both spellings of the path must give the same list, ordered here by id.
  for (std::string target : {"/api/admin/servers", "/api/admin/servers/"}) {
    auto list = app.Admin("GET", target);
    ASSERT_EQ(list.Status, 200);
    // The array is taken by value, so it does not depend on the temporary document it came from.
    auto v = Json(list).as_array();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(keys(v[0]), kServerKeys);
    EXPECT_EQ(v[0].at("id"), 1);
    EXPECT_EQ(v[0].at("motd"), "hi");
    EXPECT_EQ(v[0].at("player_count"), 3);
    EXPECT_EQ(v[1].at("id"), 2);
  }
  // The public list has only the enabled one, as before.
  auto publicList = json::parse(app.As("", "GET", "/api/servers").Body).as_array();
  // Server 2 was added with is_enabled false, so of the two rows one is left.
  ASSERT_EQ(publicList.size(), 1u);
  EXPECT_EQ(publicList[0].at("name"), "Survival");

  auto renamed = app.Admin("PATCH", "/api/admin/servers/1", R"({"name":"Survival 2"})");
  ASSERT_EQ(renamed.Status, 200) << renamed.Body;
  EXPECT_EQ(renamed.Header("Content-Type"), "application/json");
  auto r = Json(renamed);
  EXPECT_EQ(r.at("name"), "Survival 2");
  EXPECT_EQ(r.at("address"), "play.example:25566");
  EXPECT_EQ(r.at("motd"), "hi");  // the status stays until the next poll
  // A null member counts as absent and an unknown one is ignored, so nothing changes and the
  // answer is the row as the last PATCH left it. A name of the wrong type, such as 5, would be a
  // 400 instead.
  auto nothing = app.Admin("PATCH", "/api/admin/servers/1", R"({"name":null,"other":1})");
  EXPECT_EQ(nothing.Status, 200);
  EXPECT_EQ(nothing.Body, renamed.Body);
  // Two members change in one request, and the name, which is not sent, stays; the last check of
  // this test relies on that.
  auto swapped = app.Admin("PATCH", "/api/admin/servers/2",
                           R"({"address":"creative.example","is_enabled":true})");
  ASSERT_EQ(swapped.Status, 200);
  EXPECT_EQ(Json(swapped).at("is_enabled"), true);
  EXPECT_EQ(Json(swapped).at("address"), "creative.example");

  auto removed = app.Admin("DELETE", "/api/admin/servers/1");
  EXPECT_EQ(removed.Status, 204);
  EXPECT_EQ(removed.Body, "");
  struct Missing {
    std::string Method, Target;
    std::optional<std::string> Body;
  };
  // An id that is no number, is negative or does not fit is answered like a row that is gone, not
  // as a bad request. 99999999999999999999 is above the largest 64-bit number, about 1.8e19, so it
  // must not wrap round to some other id. The body "{}" shows that a change of nothing still needs
  // an existing server.
  for (const auto& m : std::vector<Missing>{
           {"DELETE", "/api/admin/servers/1", std::nullopt},
           {"PATCH", "/api/admin/servers/1", R"({"name":"again"})"},
           {"PATCH", "/api/admin/servers/abc", R"({"name":"again"})"},
           {"DELETE", "/api/admin/servers/-2", std::nullopt},
           {"PATCH", "/api/admin/servers/99999999999999999999", "{}"},
       }) {
    auto gone = app.Admin(m.Method, m.Target, m.Body);
    EXPECT_EQ(gone.Status, 404) << m.Method << " " << m.Target;
    EXPECT_EQ(gone.Body, "Server not found\n") << m.Method << " " << m.Target;
  }
  // Server 2 alone is left, and its name is stored with the angle brackets as they were sent.
  EXPECT_EQ(db().Value("SELECT string_agg(name, ',') FROM game_servers"), "Creative <b>");
}

// Each refusal says in words what is wrong with which field (its text names "name" or
// "address", which is how the page places it), and stores nothing.
TEST_F(AdminRoutes, ServerValuesAreChecked) {
  // This row gets id 1 and is the target of the PATCH cases.
  db().Exec("INSERT INTO game_servers (name, address) VALUES ('Kept', 'kept.example')");
  AdminApp app(db().Url());
  // One character more than the 100 allowed.
  const std::string longName(101, 'n');
  struct Case {
    std::string Method, Body;
    std::string Answer;
  };
  // What follows this prefix is the reason the address was refused, so the cases below spell out
  // just that part.
  const std::string invalid = "Invalid server address: ";
  // The strings are raw, so \n in "two\nlines" reaches the service as a JSON escape and becomes a
  // control character only when parsed. The name is checked before the address, hence the answer
  // when both are empty. "::1:25565" fails because an IPv6 address without brackets leaves the
  // port ambiguous; 70000 is above 65535, while 0 is in range as a number but is refused as a
  // port.
  const std::vector<Case> cases = {
      {"POST", R"({"address":"a.example"})", "Server name is required\n"},
      {"POST", R"({"name":"","address":"a.example"})", "Server name is required\n"},
      {"POST", R"({"name":"  ","address":"a.example"})", "Server name is required\n"},
      {"POST", R"({"name":")" + longName + R"(","address":"a.example"})",
       "Server name is too long (at most 100 characters)\n"},
      {"POST", R"({"name":"two\nlines","address":"a.example"})",
       "Server name must not contain control characters\n"},
      {"POST", R"({"name":"","address":""})", "Server name is required\n"},  // the name first
      {"POST", R"({"name":"x"})", "Server address is required\n"},
      {"POST", R"({"name":"x","address":"::1:25565"})",
       invalid + "address ::1:25565: too many colons in address\n"},
      {"POST", R"({"name":"x","address":"a.example:"})", invalid + "a colon without a port\n"},
      {"POST", R"({"name":"x","address":"a.example:0"})", invalid + "port 0 cannot be reached\n"},
      {"POST", R"({"name":"x","address":"a.example:70000"})",
       invalid + "parsing port \"70000\": value out of range\n"},
      {"POST", R"({"name":"x","address":"a example"})",
       "Server address must not contain blanks or control characters\n"},
      {"POST", R"({"name":"x","address":":25565"})", invalid + "the host is missing\n"},
      {"POST", "not json", kBadBody},
      {"POST", "", kBadBody},
      {"POST", "[]", kBadBody},
      {"POST", R"({"name":5,"address":"a.example"})", kBadBody},
      {"POST", R"({"name":"x","address":"a.example","is_enabled":"yes"})", kBadBody},
      {"PATCH", R"({"name":""})", "Server name is required\n"},
      {"PATCH", R"({"address":""})", "Server address is required\n"},
      {"PATCH", R"({"name":"fine","address":"[::1"})",
       invalid + "address [::1: missing ']' in address\n"},
      {"PATCH", R"({"is_enabled":1})", kBadBody},
  };
  // The whole table is kept, not a count, so that a changed column shows as well as an added row.
  // It is compared again after each case, which pins a stored value on the request that stored it.
  auto before = db().Query("SELECT * FROM game_servers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Body);
    // POST goes to the collection and PATCH to the row inserted above, so the PATCH cases fail on
    // their values and not on a missing server.
    auto r = c.Method == "POST" ? app.Admin("POST", "/api/admin/servers", c.Body)
                                : app.Admin("PATCH", "/api/admin/servers/1", c.Body);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, c.Answer);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // A body that cannot be read concerns no single field, so that answer need not name one.
    if (c.Answer != kBadBody) {
      bool named =
          r.Body.find("address") != std::string::npos || r.Body.find("name") != std::string::npos;
      EXPECT_TRUE(named);
    }
    EXPECT_EQ(db().Query("SELECT * FROM game_servers"), before);
  }
  // A refused value of a server that does not exist is still a refusal of the value.
  auto unknown = app.Admin("PATCH", "/api/admin/servers/7", R"({"address":"a:b:c"})");
  // No row has id 7, yet the answer is 400 and not 404: the values are checked before the server
  // is looked up.
  EXPECT_EQ(unknown.Status, 400);
}

// A scripted game server that answers every status request with `status`.
struct GameServer {
  // The handler of Server captures `this`, so a GameServer has to stay where it was built and must
  // not be copied or moved.
  explicit GameServer(std::string status) : Status(std::move(status)) {}
  // Status has to be declared before Server. Members are built in order and destroyed in reverse,
  // so the text is there when the first connection comes and outlives the server that reads it.
  std::string Status;
  // One run of this script is one connection: handshake and status request, the status as packet
  // 0, the ping, and its number sent back as packet 1. A client that leaves early makes a read
  // fail, which ends the script without an answer.
  mcping::testing::ScriptedServer Server{[this](mcping::testing::Conn& c) {
    // The record and its mutex are local, so each connection echoes its own ping and not that of
    // another.
    mcping::testing::Seen seen;
    std::mutex m;
    if (!mcping::testing::ReadHandshakeAndRequest(c, seen, m)) return;
    std::string body;
    // The status travels as a string with its length in front, inside the frame that carries the
    // packet id.
    mcping::AppendString(body, Status);
    c.Write(mcping::Frame(0, body));
    if (!mcping::testing::ReadPing(c, seen, m)) return;
    std::string pong;
    mcping::AppendLong(pong, seen.Ping);
    c.Write(mcping::Frame(1, pong));
    // The client is left to close first, so the pong is not cut off by this side hanging up.
    c.WaitForClose();
  }};
  // The port is known only once the server listens, so the address is put together when asked for.
  std::string Address() const { return "127.0.0.1:" + std::to_string(Server.Port()); }
};

// The poller picks every change up at its next cycle; the public list with ?include=status
// says whether each server answers and since when, and without it is the list as it was.
TEST_F(AdminRoutes, ThePollerFollowsTheAdministratorsChanges) {
  GameServer game(R"({"version":{"name":"1.20.2","protocol":764},)"
                  R"("players":{"max":20,"online":2},"description":"\u00a7aGreen"})");
  mcping::testing::RefusingPort refused;
  server::AppOptions options = testsupport::Quiet();
  options.Poll = true;
  // Short enough for several cycles to pass while Eventually waits for a change to show.
  options.PollInterval = 50ms;
  AdminApp app(db().Url(), options);
  // Asked without a token, as a visitor would, since these members belong to the public list.
  auto status = [&] {
    auto r = app.As("", "GET", "/api/servers?include=status");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return Json(r);
  };
  // Gives the one server of the list, or an empty object when the list is null or has another
  // length. The reference points into the argument, so with a temporary such as only(status()) it
  // has to be used or copied within the same expression; `auto` copies it.
  auto only = [&](const json::value& list) -> const json::object& {
    static const json::object empty;
    if (!list.is_array() || list.as_array().size() != 1) return empty;
    return list.as_array()[0].as_object();
  };

  // The body is serialized and not written out, because the port in the address changes from run
  // to run.
  auto added =
      app.Admin("POST", "/api/admin/servers",
                json::serialize(json::object{{"name", "Lobby"}, {"address", game.Address()}}));
  ASSERT_EQ(added.Status, 201);
  // Not polled yet: neither online nor offline.
  auto fresh = only(status());
  // With cycles of 50 ms the first poll may come before this request, so the nulls are expected
  // only when the row says it was not polled.
  if (fresh.at("last_polled_at").is_null()) {
    EXPECT_TRUE(fresh.at("online").is_null());
    EXPECT_TRUE(fresh.at("online_since").is_null());
    EXPECT_TRUE(fresh.at("offline_since").is_null());
  }
  ASSERT_TRUE(Eventually([&] {
    auto s = only(status());
    // at() throws when the member is missing, and only() may return an empty object, so contains()
    // goes first.
    return s.contains("online") && s.at("online") == true;
  }));
  auto up = only(status());
  std::vector<std::string> want = kServerKeys;
  // The three further members are expected at the end and in this order.
  for (auto k : {"online", "online_since", "offline_since"}) want.push_back(k);
  EXPECT_EQ(keys(up), want);
  EXPECT_EQ(up.at("motd"), "\x1b[92mGreen\x1b[0m");
  EXPECT_EQ(up.at("player_count"), 2);
  EXPECT_TRUE(up.at("online_since").is_string());
  EXPECT_TRUE(up.at("offline_since").is_null());
  // The list without the parameter: the same servers, the ten members as ever.
  auto plain = json::parse(app.As("", "GET", "/api/servers").Body).as_array();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(keys(plain[0]), kServerKeys);
  for (const auto& k : kServerKeys) {
    // last_polled_at moves on with the cycles, so two answers fetched one after the other may
    // differ in it.
    if (k != "last_polled_at" && k != "ping_proxy_server") {
      EXPECT_EQ(plain[0].at(k), up.at(k)) << k;
    }
  }

  // Moved to an address that refuses: offline from its first failed poll, its last status kept.
  auto moved = app.Admin(
      "PATCH", "/api/admin/servers/1",
      json::serialize(json::object{{"address", "127.0.0.1:" + std::to_string(refused.Port())}}));
  ASSERT_EQ(moved.Status, 200);
  // The PATCH itself does not poll. The server stays online in the list until a later cycle has
  // tried the new address.
  ASSERT_TRUE(Eventually([&] { return only(status()).at("online") == false; }));
  auto down = only(status());
  // The two times exclude each other: going offline clears online_since and sets offline_since,
  // the reverse of what was checked while it was up.
  EXPECT_TRUE(down.at("online_since").is_null());
  EXPECT_TRUE(down.at("offline_since").is_string());
  EXPECT_EQ(down.at("motd"), "\x1b[92mGreen\x1b[0m");

  // Disabled: out of the public list, still in the administrators'.
  ASSERT_EQ(app.Admin("PATCH", "/api/admin/servers/1", R"({"is_enabled":false})").Status, 200);
  // Both forms of the public list say null, not [], when no enabled server is left. The row itself
  // still exists, as the administrators' list shows next.
  EXPECT_EQ(app.As("", "GET", "/api/servers").Body, "null\n");
  EXPECT_EQ(app.As("", "GET", "/api/servers?include=status").Body, "null\n");
  EXPECT_EQ(Json(app.Admin("GET", "/api/admin/servers")).as_array().size(), 1u);

  // Back at the answering address and enabled: online again, since a new time.
  ASSERT_EQ(
      app.Admin("PATCH", "/api/admin/servers/1",
                json::serialize(json::object{{"address", game.Address()}, {"is_enabled", true}}))
          .Status,
      200);
  ASSERT_TRUE(Eventually([&] { return only(status()).at("online") == true; }));
  // `up` was copied before the outage, so an equal time would mean that the old period was carried
  // on across it.
  EXPECT_NE(only(status()).at("online_since"), up.at("online_since"));

  // Removed: the poller lets it be.
  ASSERT_EQ(app.Admin("DELETE", "/api/admin/servers/1").Status, 204);
  int accepted = game.Server.Accepted();
  EXPECT_EQ(app.As("", "GET", "/api/servers").Body, "null\n");
  EXPECT_EQ(db().Count("game_servers"), 0);
  // At least one connection made the server online at first and another did so after its return,
  // so two is the least the count can be.
  EXPECT_GE(accepted, 2);
}

// ---- modpacks ----

// An archive of the given files, made by make_zip.py.
std::string zipOf(const testsupport::TempDir& dir, const json::array& spec) {
  // The counter gives each archive a file name of its own, so two packs made in the same directory
  // do not overwrite each other.
  static int n = 0;
  fs::path p = dir.Path() / ("pack" + std::to_string(n++) + ".zip");
  testsupport::MakeZip(p, spec);
  // The bytes go into an upload form; the file on disk is not used again.
  return testsupport::ReadFile(p);
}

// `name` is what must be unique among active packs and what the launcher's paths use, while
// `display` is shown to people. The tests give two packs the same name and tell them apart by the
// other.
httptest::Response importPack(AdminApp& app, const std::string& name, const std::string& display,
                              const std::string& archive) {
  using modpackstest::Part;
  std::vector<Part> parts = {
      {"importerType", "simple"}, {"importMethod", "file"}, {"name", name},
      {"displayName", display},   {"mcVersion", "1.20.1"},  {"file", archive, "pack.zip"}};
  return app.Send("POST", "/api/admin/modpacks/import", modpackstest::Multipart(parts),
                  {"Authorization: Bearer " + modpackstest::Token("admin"),
                   "Content-Type: multipart/form-data; boundary=" + modpackstest::kBoundary});
}

// Polls until the log holds `count` janitor completion lines.
bool janitorRuns(const accountstest::LogCapture& log, std::size_t count) {
  // The count covers the whole time `log` has been capturing, so a caller waiting for the second
  // run passes 2, not 1. Waiting is needed because the line can come after the import has been
  // answered.
  return Eventually([&] {
    std::size_t n = 0;
    for (const auto& m : log.Messages())
      if (m.starts_with("Janitor: Cleanup complete.")) ++n;
    return n >= count;
  });
}

TEST_F(AdminRoutes, ModpacksAreListedNewestFirstWithTheirFiles) {
  AdminApp app(db().Url());
  auto empty = app.Admin("GET", "/api/admin/modpacks");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  EXPECT_EQ(empty.Body, "[]\n");

  // Fixed times make it possible to compare the whole answer as text. Pack 2 was created a year
  // after pack 1 and so is expected first.
  db().Exec(
      "INSERT INTO modpacks (name, display_name, minecraft_version, is_active, created_at, "
      "updated_at) VALUES ('old', 'Old <i>', '1.12.2', false, '2023-01-01 00:00:00+00', "
      "'2023-06-01 00:00:00+00'), ('new', 'New', '1.20.1', true, '2024-01-01 00:00:00+00', "
      "'2024-01-01 00:00:00+00')");
  // Pack 1 has two files of 7 + 8 = 15 bytes, pack 2 one of 7. They share the hash of forty a's,
  // and the shared file counts in full for both packs.
  db().Exec(
      "INSERT INTO modpack_files (modpack_id, relative_path, file_hash, file_size) VALUES "
      "(1, 'a', repeat('a', 40), 7), (1, 'b', repeat('b', 40), 8), (2, 'c', repeat('a', 40), 7)");
  auto r = app.Admin("GET", "/api/admin/modpacks/");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(
      r.Body,
      R"([{"id":2,"name":"new","display_name":"New","minecraft_version":"1.20.1",)"
      R"("is_active":true,"created_at":"2024-01-01T00:00:00Z",)"
      R"("updated_at":"2024-01-01T00:00:00Z","file_count":1,"total_size":7},)"
      R"({"id":1,"name":"old","display_name":"Old \u003ci\u003e","minecraft_version":"1.12.2",)"
      R"("is_active":false,"created_at":"2023-01-01T00:00:00Z",)"
      R"("updated_at":"2023-06-01T00:00:00Z","file_count":2,"total_size":15}])"
      "\n");
}

// A retired pack leaves the launcher, frees its name for a new import and keeps its files in
// the store; it cannot come back while another active pack has its name.
TEST_F(AdminRoutes, RetiringFreesTheNameAndKeepsTheFiles) {
  // The archives and the store are kept apart, so what the checks find in the store was put there
  // by the app. Declared before the app, both directories outlive it.
  testsupport::TempDir work, store;
  AdminApp app(db().Url(), testsupport::Quiet(),
               [&](server::Config& c) { c.ModpacksStoragePath = store.Str(); });
  accountstest::LogCapture log;
  ASSERT_EQ(
      importPack(app, "pack", "First", zipOf(work, {testsupport::Entry("a.txt", "alpha")})).Status,
      201);
  // The first run has to be over before the next import, or the later wait for two lines could end
  // without the run that matters.
  ASSERT_TRUE(janitorRuns(log, 1));

  auto retired = app.Admin("PATCH", "/api/admin/modpacks/1", R"({"is_active":false})");
  ASSERT_EQ(retired.Status, 200) << retired.Body;
  EXPECT_EQ(retired.Header("Content-Type"), "application/json");
  auto pack = Json(retired);
  EXPECT_EQ(pack.at("is_active"), false);
  EXPECT_EQ(pack.at("display_name"), "First");
  // The retired pack still owns its file: "alpha" is five bytes.
  EXPECT_EQ(pack.at("file_count"), 1);
  EXPECT_EQ(pack.at("total_size"), 5);
  // For the launcher the pack is gone both from the summary, which is null when empty, and by
  // name.
  EXPECT_EQ(app.As("", "GET", "/api/launcher/modpacks/summary").Body, "null\n");
  EXPECT_EQ(app.As("", "GET", "/api/launcher/modpacks/pack/manifest").Status, 404);

  // The name is free again; the janitor after that import keeps the retired pack's file.
  ASSERT_EQ(
      importPack(app, "pack", "Second", zipOf(work, {testsupport::Entry("b.txt", "beta")})).Status,
      201);
  ASSERT_TRUE(janitorRuns(log, 2));
  // Files in the store are named after the SHA-1 of their content, so the test can work out where
  // each one must be.
  EXPECT_TRUE(fs::exists(store.Path() / testsupport::Sha1Hex("alpha")));
  EXPECT_TRUE(fs::exists(store.Path() / testsupport::Sha1Hex("beta")));

  auto clash = app.Admin("PATCH", "/api/admin/modpacks/1", R"({"is_active":true})");
  EXPECT_EQ(clash.Status, 409);
  EXPECT_EQ(clash.Body, "Another active modpack has the same name\n");
  // The refused change must leave both rows alone: the first still retired, the second still
  // active.
  EXPECT_EQ(db().Value("SELECT string_agg(is_active::text, ',' ORDER BY id) FROM modpacks"),
            "false,true");

  // Once the second pack is retired the name is free, and the same change that was refused now
  // goes through. The member name is accepted in capitals here too.
  ASSERT_EQ(app.Admin("PATCH", "/api/admin/modpacks/2", R"({"is_active":false})").Status, 200);
  auto back = app.Admin("PATCH", "/api/admin/modpacks/1", R"({"IS_ACTIVE":true})");
  ASSERT_EQ(back.Status, 200);
  EXPECT_EQ(Json(back).at("is_active"), true);
  auto manifest = app.As("", "GET", "/api/launcher/modpacks/pack/manifest");
  ASSERT_EQ(manifest.Status, 200);
  // Both packs are called "pack", so the manifest's status alone would not tell which one came
  // back; the hash of the first one's file does.
  EXPECT_NE(manifest.Body.find(testsupport::Sha1Hex("alpha")), std::string::npos);
  auto listed = Json(app.Admin("GET", "/api/admin/modpacks")).as_array();
  ASSERT_EQ(listed.size(), 2u);
  // The newer pack stays first although it is retired: being active has no part in the order, and
  // retired packs are listed too.
  EXPECT_EQ(listed[0].at("display_name"), "Second");
  EXPECT_EQ(listed[0].at("is_active"), false);
}

TEST_F(AdminRoutes, ModpackChangesAreChecked) {
  // is_active is left to the column's default, which the check after each case expects to be true.
  db().Exec("INSERT INTO modpacks (name, display_name, minecraft_version) VALUES ('p', 'P', '1')");
  AdminApp app(db().Url());
  struct Case {
    std::string Target, Body;
    int Status;
    std::string Answer;
  };
  // A number is not taken for a boolean, so 0 is a bad body like "no". A missing or null is_active
  // is a readable body and gets a message of its own. "p" is the pack's name, not its id, and is
  // answered like an id that does not exist.
  const std::vector<Case> cases = {
      {"/api/admin/modpacks/1", "", 400, kBadBody},
      {"/api/admin/modpacks/1", "is_active=false", 400, kBadBody},
      {"/api/admin/modpacks/1", R"({"is_active":"no"})", 400, kBadBody},
      {"/api/admin/modpacks/1", R"({"is_active":0})", 400, kBadBody},
      {"/api/admin/modpacks/1", "{}", 400, "is_active (true or false) is required\n"},
      {"/api/admin/modpacks/1", R"({"is_active":null})", 400,
       "is_active (true or false) is required\n"},
      {"/api/admin/modpacks/2", R"({"is_active":false})", 404, "Modpack not found\n"},
      {"/api/admin/modpacks/p", R"({"is_active":false})", 404, "Modpack not found\n"},
      {"/api/admin/modpacks/0", R"({"is_active":true})", 404, "Modpack not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target + " " + c.Body);
    auto r = app.Admin("PATCH", c.Target, c.Body);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Answer);
    // Checked inside the loop, so a case that changed the pack is named by the trace.
    EXPECT_EQ(db().Value("SELECT is_active::text FROM modpacks"), "true");
  }
}

}  // namespace
