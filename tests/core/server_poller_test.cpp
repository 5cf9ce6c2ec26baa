#include "core/server_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/fixture.h"
#include "lib/mcping/framing.h"
#include "mcping/test_servers.h"
#include "support/node_peer.h"
#include "support/wait.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using accountstest::awaitable;
using accountstest::Db;
using accountstest::LogCapture;
using mcping::testing::Conn;
using mcping::testing::ScriptedServer;
using mcping::testing::Seen;

Db& db() {
  static Db d("monitoring_poller");
  return d;
}

// ---- status documents and the chat components in them ----

TEST(PingResponse, DecodesTheReadKeysByTheOutsideJsonRules) {
  auto r = core::decodePingResponse(
      R"({"VERSION":{"Name":"Paper 1.20.2","protocol":764},"players":{"MAX":20,"online":3,)"
      R"("sample":[{"name":"x","id":"y"}]},"favicon":"data:image/png;base64,AAAA",)"
      R"("description":{"text":"Hi","bold":true,"color":"gold"},"enforcesSecureChat":true})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version.Name, "Paper 1.20.2");
  EXPECT_EQ(r->Version.Protocol, 764);
  EXPECT_EQ(r->Players.Max, 20);
  EXPECT_EQ(r->Players.Online, 3);
  EXPECT_EQ(mcping::RenderMotd(r->Description), "\x1b[1;33mHi\x1b[0m");
}

TEST(PingResponse, MissingPartsLeaveEmptyValues) {
  for (std::string_view doc : {"{}", R"({"players":null,"version":null})", "null"}) {
    auto r = core::decodePingResponse(doc);
    ASSERT_TRUE(r) << doc << ": " << r.error().Text();
    EXPECT_EQ(r->Players.Max, 0);
    EXPECT_EQ(r->Players.Online, 0);
    EXPECT_EQ(r->Version.Name, "");
    EXPECT_EQ(mcping::RenderMotd(r->Description), "");
  }
}

TEST(PingResponse, RejectsWhatIsNotAStatusDocument) {
  struct Case {
    std::string Doc;
    std::string ErrorPart;  // empty: any failure
  };
  std::string deep = std::string(600, '[') + std::string(600, ']');
  std::vector<Case> cases = {
      {R"({"description":null})", "'n'"},
      {R"({"description":42})", "'4'"},
      {R"({"description":-1})", "'-'"},
      {R"({"description":true})", "'t'"},
      {R"({"description":false})", "'f'"},
      {R"({"description":["ok",7]})", "'7'"},
      {R"({"description":{"extra":[null]}})", "'n'"},
      {R"({"players":{"online":1.5}})", ""},
      {R"({"players":{"online":"3"}})", ""},
      {R"({"players":{"max":1e3}})", ""},
      {R"({"players":[]})", ""},
      {R"({"version":{"protocol":"764"}})", ""},
      {R"({"version":{"name":5}})", ""},
      {R"([1,2])", ""},
      {R"({"description":"a"} trailing)", ""},
      {"", ""},
      {"{\"description\":\"\xff\"}", ""},
      {R"({"description":)" + deep + "}", ""},
  };
  for (const auto& c : cases) {
    auto r = core::decodePingResponse(c.Doc);
    ASSERT_FALSE(r) << c.Doc.substr(0, 60);
    EXPECT_NE(r.error().Text().find(c.ErrorPart), std::string::npos)
        << c.Doc << ": " << r.error().Text();
  }
}

TEST(PingResponse, StoredMotdOfTheWorkedExamples) {
  struct Case {
    std::string Description;
    std::string Motd;
  };
  std::vector<Case> cases = {
      {R"("\u00a7aHello \u00a7rWorld")", "\x1b[92mHello \x1b[0mWorld\x1b[0m"},
      {R"({"text":"Hi","bold":true,"color":"gold"})", "\x1b[1;33mHi\x1b[0m"},
      {R"(["A",{"text":"B","color":"red"}])", "A\x1b[91mB\x1b[0m"},
      {R"("Plain")", "Plain"},
      {R"("A \u00a7lbold\u00a7r move")", "A \x1b[1mbold\x1b[0m move\x1b[0m"},
      {R"("\u00a7A \u00a7kx")",
       "\xc2\xa7"
       "A \xc2\xa7kx"},
      {R"({"text":"x","color":"#ff0000"})", "\x1b[mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    auto r = core::decodePingResponse(R"({"description":)" + c.Description + "}");
    ASSERT_TRUE(r) << c.Description << ": " << r.error().Text();
    EXPECT_EQ(mcping::RenderMotd(r->Description), c.Motd) << c.Description;
  }
}

// ---- the cadence ----

TEST(PollCadence, NextTickStaysOnTheGridAndSkipsMissedTicks) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{1000s};
  struct Case {
    Clock::duration Now;  // after start
    Clock::duration Next;
  };
  for (auto c : std::vector<Case>{{0s, 60s},
                                  {1ms, 60s},
                                  {59'999ms, 60s},
                                  {60s, 120s},
                                  {60'001ms, 120s},
                                  {185s, 240s},
                                  {-5s, 60s}}) {
    EXPECT_EQ(core::nextTick(start, 60s, start + c.Now) - start, c.Next)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.Now).count();
  }
}

// ---- the poller against loopback game servers and the real database ----

struct Record {
  std::string Level, Msg;
  json::object Attrs;  // in the order they were written
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const auto& m : Attrs) out.emplace_back(m.key());
    return out;
  }
  std::string Attr(std::string_view key) const {
    auto* v = Attrs.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
};

std::vector<Record> records(const LogCapture& log) {
  std::vector<Record> out;
  std::istringstream in(log.Text());
  for (std::string line; std::getline(in, line);) {
    json::object o = json::parse(line).as_object();
    Record r{std::string(o.at("level").as_string()), std::string(o.at("msg").as_string()), {}};
    for (const auto& m : o)
      if (m.key() != "time" && m.key() != "level" && m.key() != "msg") r.Attrs.insert(m);
    out.push_back(std::move(r));
  }
  return out;
}

// The last line a per-server task writes; exactly one per poll.
bool isOutcome(const Record& r) {
  return r.Msg == "Poller: failed to ping server" ||
         r.Msg == "Poller: failed to unmarshal status" ||
         r.Msg == "Poller: failed to update status" ||
         r.Msg == "Poller: successfully polled server";
}

std::size_t outcomes(const LogCapture& log, std::string_view server = {}) {
  std::size_t n = 0;
  for (const auto& r : records(log))
    if (isOutcome(r) && (server.empty() || r.Attr("server") == server)) ++n;
  return n;
}

// The poll lock's connection comes from a pool of one, as in the service.
pg::Config lockConfig(const pg::Pool& pool) {
  pg::Config c = pool.GetConfig();
  c.MaxConns = 1;
  return c;
}

struct PollerSetup {
  std::string DbUrl = db().Url();
  std::chrono::steady_clock::duration Interval = core::PollInterval;
  // A single instance with the poll lock must behave as one without it, so the tests run with it.
  bool WithLock = true;
  mcping::PingOptions Ping = [] {
    mcping::PingOptions o;
    o.ConnectLimit = 2s;
    o.ExchangeLimit = 2s;
    return o;
  }();
};

// Runs the poller until done() holds, then cancels it and waits for Start to return.
void runPoller(const PollerSetup& setup, const std::function<bool()>& done) {
  mcping::testing::FakeResolver dns;  // loopback literals resolve by themselves
  mcping::PingClient client(dns, setup.Ping);
  accountstest::WithPool(setup.DbUrl, [&](pg::Pool& pool) -> awaitable<void> {
    // Joined before the I/O context goes: the pool's last hand-back still refers to it.
    auto cpu = std::make_unique<asio::thread_pool>(2);
    database::ServerRepository repo(pool);
    auto lockPool = pg::Pool::Create(co_await asio::this_coro::executor, lockConfig(pool));
    database::PollLock lock(*lockPool);
    core::ServerPoller poller(repo, client, *cpu, setup.Interval, setup.WithLock ? &lock : nullptr);
    base::TaskGroup tasks;
    auto ex = co_await asio::this_coro::executor;
    tasks.Spawn(ex, poller.Start(tasks));
    // A bound only so that a broken poller fails the test instead of hanging it.
    auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the poller did not get there within 30 s";
        break;
      }
      co_await testsupport::Sleep(5ms);
    }
    // The loop and every ping still under way end with the group, however long their limits.
    tasks.Cancel();
    bool ended = co_await tasks.Wait(std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(ended) << tasks.Running() << " tasks left";
    co_await lockPool->Close();
    cpu->join();
  });
}

std::string stringBody(std::string_view text) {
  std::string body;
  mcping::AppendString(body, text);
  return body;
}

std::string longBody(std::int64_t v) {
  std::string body;
  mcping::AppendLong(body, v);
  return body;
}

// A scripted game server: answers the status request with `status`, then the ping with the
// value sent plus `pongOffset`.
struct StatusServer {
  explicit StatusServer(std::string status, std::int64_t pongOffset = 0)
      : Status(std::move(status)), PongOffset(pongOffset) {}
  std::mutex Mutex;
  Seen Saw;
  std::string Status;
  std::int64_t PongOffset;
  ScriptedServer Server{[this](Conn& c) {
    if (!mcping::testing::ReadHandshakeAndRequest(c, Saw, Mutex)) return;
    c.Write(mcping::Frame(0, stringBody(Status)));
    if (!mcping::testing::ReadPing(c, Saw, Mutex)) return;
    std::int64_t v;
    {
      std::lock_guard lock(Mutex);
      v = Saw.Ping;
    }
    c.Write(mcping::Frame(1, longBody(v + PongOffset)));
    c.WaitForClose();
  }};
  std::string Address() { return "127.0.0.1:" + std::to_string(Server.Port()); }
};

class Poller : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  std::int64_t insert(const std::string& name, const std::string& address, bool enabled = true) {
    return std::stoll(db().Value(
        "INSERT INTO game_servers (name, address, is_enabled) VALUES ($1, $2, $3) RETURNING id",
        {name, address, enabled ? "true" : "false"}));
  }
  // A server with the status of an earlier poll.
  std::int64_t insertPolled(const std::string& name, const std::string& address) {
    return std::stoll(db().Value(
        "INSERT INTO game_servers (name, address, status_json, last_polled_at, motd, player_count, "
        "max_players, version_name, ping_backend_server) VALUES ($1, $2, '{}', "
        "'2024-01-01 00:00:00+00', 'old', 1, 2, 'old', 3) RETURNING id",
        {name, address}));
  }
  // The row's columns up to its status (its availability is the poller's other write).
  std::vector<std::optional<std::string>> row(std::int64_t id) {
    auto rows = db().Query(
        "SELECT id, name, address, is_enabled, status_json, last_polled_at, motd, player_count, "
        "max_players, version_name, ping_backend_server FROM game_servers WHERE id = $1",
        {std::to_string(id)});
    return rows.at(0);
  }
  // online_since and offline_since.
  std::vector<std::optional<std::string>> availability(std::int64_t id) {
    auto rows = db().Query("SELECT online_since, offline_since FROM game_servers WHERE id = $1",
                           {std::to_string(id)});
    return rows.at(0);
  }
};

TEST_F(Poller, FirstCycleRunsAtOnceAndStoresTheStatus) {
  const std::string status =
      R"({"version":{"name":"1.20.2","protocol":764},"players":{"max":50,"online":3,)"
      R"("sample":[]},"description":{"text":"A \u00a7lbold\u00a7r server","color":"aqua"}})";
  StatusServer game(status);
  std::int64_t id = insert("Survival", game.Address());
  std::int64_t off = insertPolled("Off", game.Address());
  db().Exec("UPDATE game_servers SET is_enabled = false WHERE id = $1", {std::to_string(off)});
  auto offBefore = row(off);

  LogCapture log;
  PollerSetup setup;  // the first tick would come a minute later
  runPoller(setup, [&] { return outcomes(log) >= 1; });

  auto r = row(id);
  EXPECT_EQ(r[4], status);  // the document exactly as sent
  EXPECT_TRUE(r[5].has_value());
  EXPECT_EQ(r[6], "\x1b[96mA \x1b[1mbold\x1b[0m server\x1b[0m");
  EXPECT_EQ(r[7], "3");
  EXPECT_EQ(r[8], "50");
  EXPECT_EQ(r[9], "1.20.2");
  ASSERT_TRUE(r[10].has_value());
  EXPECT_GE(std::stoll(*r[10]), 0);
  EXPECT_EQ(row(off), offBefore);  // disabled: not polled
  EXPECT_EQ(game.Server.Accepted(), 1);
  {
    std::lock_guard lock(game.Mutex);
    EXPECT_EQ(game.Saw.Host, "127.0.0.1");
    EXPECT_EQ(game.Saw.Port, game.Server.Port());
    EXPECT_EQ(game.Saw.Protocol, 764);
  }

  auto recs = records(log);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Msg, "Starting server poller...");
  EXPECT_EQ(recs[0].Level, "INFO");
  EXPECT_TRUE(recs[0].Attrs.empty());
  EXPECT_EQ(recs[1].Msg, "Poller: successfully polled server");
  EXPECT_EQ(recs[1].Level, "INFO");
  EXPECT_EQ(recs[1].Keys(), std::vector<std::string>{"server"});
  EXPECT_EQ(recs[1].Attr("server"), "Survival");
  EXPECT_EQ(recs[2].Msg, "Stopping server poller...");
  EXPECT_EQ(recs[2].Level, "INFO");
  EXPECT_TRUE(recs[2].Attrs.empty());
}

TEST_F(Poller, EmptyDescriptionAndMissingPartsStoreEmptyValues) {
  StatusServer game(R"({"description":""})");
  std::int64_t id = insertPolled("Bare", game.Address());
  LogCapture log;
  runPoller({}, [&] { return outcomes(log) >= 1; });
  auto r = row(id);
  EXPECT_EQ(r[4], R"({"description":""})");
  EXPECT_EQ(r[6], "");  // empty text, not NULL
  EXPECT_EQ(r[7], "0");
  EXPECT_EQ(r[8], "0");
  EXPECT_EQ(r[9], "");
  EXPECT_NE(r[5], "2024-01-01 00:00:00+00");
}

// Each misbehaving server fails its own poll with one line and leaves its row as it was, while
// a good server in the same cycle is stored.
TEST_F(Poller, FailedPollsAreLoggedAndTouchNoRow) {
  mcping::testing::RefusingPort refused;
  ScriptedServer silent([](Conn& c) { c.WaitForClose(); });
  ScriptedServer oversized([](Conn& c) {
    Seen s;
    std::mutex m;
    if (!mcping::testing::ReadHandshakeAndRequest(c, s, m)) return;
    std::string header;
    mcping::AppendVarInt(header, static_cast<std::int32_t>(mcping::MaxBodyLength + 2));
    mcping::AppendVarInt(header, 0);
    c.Write(header);
    c.Write(std::string(64 * 1024, 'x'));  // a start of the claimed body; the client stops early
    c.WaitForClose();
  });
  ScriptedServer longVarInt([](Conn& c) {
    Seen s;
    std::mutex m;
    if (!mcping::testing::ReadHandshakeAndRequest(c, s, m)) return;
    c.Write("\xff\xff\xff\xff\xff\xff");
    c.WaitForClose();
  });
  ScriptedServer midPacket([](Conn& c) {
    Seen s;
    std::mutex m;
    if (!mcping::testing::ReadHandshakeAndRequest(c, s, m)) return;
    c.Write(mcping::Frame(0, stringBody(R"({"description":"cut off"})")).substr(0, 10));
  });
  StatusServer mismatch(R"({"description":"hi"})", 1);
  StatusServer undecodable(R"({"description":42,"players":{"max":1,"online":1}})");
  StatusServer good(R"({"description":"fine"})");

  struct Case {
    std::string Name, Address, Level, Msg;
    std::vector<std::string> ErrorParts;
  };
  std::vector<Case> cases = {
      {"refused",
       "127.0.0.1:" + std::to_string(refused.Port()),
       "WARN",
       "Poller: failed to ping server",
       {"failed to connect: ", "refused"}},
      {"silent",
       "127.0.0.1:" + std::to_string(silent.Port()),
       "WARN",
       "Poller: failed to ping server",
       {"failed to receive status response: ", "time limit"}},
      {"oversized",
       "127.0.0.1:" + std::to_string(oversized.Port()),
       "WARN",
       "Poller: failed to ping server",
       {"failed to receive status response: ", std::to_string(mcping::MaxBodyLength + 1)}},
      {"long varint",
       "127.0.0.1:" + std::to_string(longVarInt.Port()),
       "WARN",
       "Poller: failed to ping server",
       {"failed to receive status response: "}},
      {"mid packet",
       "127.0.0.1:" + std::to_string(midPacket.Port()),
       "WARN",
       "Poller: failed to ping server",
       {"failed to receive status response: "}},
      {"malformed address",
       "::1:25565",
       "WARN",
       "Poller: failed to ping server",
       {"failed to connect: "}},
      {"pong mismatch",
       mismatch.Address(),
       "WARN",
       "Poller: failed to ping server",
       {"pong mismatch"}},
      {"undecodable",
       undecodable.Address(),
       "ERROR",
       "Poller: failed to unmarshal status",
       {"invalid chat component", "'4'"}},
  };
  std::vector<std::int64_t> ids;
  std::vector<std::vector<std::optional<std::string>>> before;
  for (const auto& c : cases) {
    ids.push_back(insertPolled(c.Name, c.Address));
    before.push_back(row(ids.back()));
  }
  std::int64_t goodId = insertPolled("good", good.Address());

  LogCapture log;
  runPoller({}, [&] { return outcomes(log) >= cases.size() + 1; });

  auto recs = records(log);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(row(ids[i]), before[i]);
    std::vector<Record> mine;
    for (const auto& r : recs)
      if (r.Attr("server") == c.Name) mine.push_back(r);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].Level, c.Level);
    EXPECT_EQ(mine[0].Msg, c.Msg);
    if (c.Level == "WARN") {
      EXPECT_EQ(mine[0].Keys(), (std::vector<std::string>{"server", "address", "error"}));
      EXPECT_EQ(mine[0].Attr("address"), c.Address);
    } else {
      EXPECT_EQ(mine[0].Keys(), (std::vector<std::string>{"server", "error"}));
    }
    std::string error = mine[0].Attr("error");
    for (const auto& part : c.ErrorParts) EXPECT_NE(error.find(part), std::string::npos) << error;
    if (c.Name == "pong mismatch") {
      EXPECT_TRUE(error.starts_with("pong mismatch")) << error;  // no cause
    }
  }
  EXPECT_EQ(row(goodId)[6], "fine");
  EXPECT_EQ(outcomes(log, "good"), 1u);
  // Each failed poll is recorded as a silence, before its line; the good one as an answer.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto a = availability(ids[i]);
    EXPECT_EQ(a[0], std::nullopt) << cases[i].Name;
    EXPECT_TRUE(a[1].has_value()) << cases[i].Name;
  }
  EXPECT_TRUE(availability(goodId)[0].has_value());
  EXPECT_EQ(availability(goodId)[1], std::nullopt);
}

TEST_F(Poller, StatusWriteFailureIsLoggedAndLeavesTheRow) {
  // More players than the column holds: the write fails as a whole.
  StatusServer game(R"({"players":{"online":1099511627776,"max":1}})");
  std::int64_t id = insertPolled("Crowded", game.Address());
  auto before = row(id);
  LogCapture log;
  runPoller({}, [&] { return outcomes(log) >= 1; });
  EXPECT_EQ(row(id), before);
  // A status that was not stored says nothing of the server either way.
  EXPECT_EQ(availability(id),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  for (const auto& r : records(log)) {
    if (!isOutcome(r)) continue;
    EXPECT_EQ(r.Level, "ERROR");
    EXPECT_EQ(r.Msg, "Poller: failed to update status");
    EXPECT_EQ(r.Keys(), (std::vector<std::string>{"server", "error"}));
    EXPECT_EQ(r.Attr("server"), "Crowded");
    EXPECT_FALSE(r.Attr("error").empty());
  }
}

// A server that never answers holds only its own task: the other server is polled in every
// cycle and the cycles keep coming, each with a fresh connection to the silent one.
TEST_F(Poller, SilentServerDelaysNeitherOthersNorTheNextCycle) {
  std::atomic<int> open{0}, mostOpen{0};
  ScriptedServer silent([&](Conn& c) {
    int now = ++open;
    for (int seen = mostOpen; now > seen && !mostOpen.compare_exchange_weak(seen, now);) {
    }
    c.WaitForClose();
    --open;
  });
  mcping::testing::RefusingPort refused;
  insert("silent", "127.0.0.1:" + std::to_string(silent.Port()));
  insert("refused", "127.0.0.1:" + std::to_string(refused.Port()));

  LogCapture log;
  PollerSetup setup;
  setup.Interval = 50ms;
  setup.Ping.ExchangeLimit = 60s;  // outlasts the test
  // One unanswered ping per cycle, none limited: four of them open at once. (Their connections
  // close when runPoller ends the group, so the count is taken while they are open.)
  runPoller(setup, [&] { return outcomes(log, "refused") >= 4 && mostOpen >= 4; });

  EXPECT_EQ(outcomes(log, "silent"), 0u);  // still waiting for its answers
  auto recs = records(log);
  EXPECT_EQ(recs.front().Msg, "Starting server poller...");
  EXPECT_EQ(recs.back().Msg, "Stopping server poller...");
}

// Shutdown cancels the group: a ping under way is cut short (its connection closed) and its poll
// ends without a word, leaving the row as it was, however long the ping's own limits are.
TEST_F(Poller, CancellingTheGroupCutsPingsShort) {
  std::atomic<int> open{0};
  ScriptedServer silent([&](Conn& c) {
    ++open;
    c.WaitForClose();
    --open;
  });
  std::int64_t id = insertPolled("silent", "127.0.0.1:" + std::to_string(silent.Port()));
  auto before = row(id);

  LogCapture log;
  PollerSetup setup;
  setup.Ping.ConnectLimit = 1h;
  setup.Ping.ExchangeLimit = 1h;
  runPoller(setup, [&] { return silent.Accepted() >= 1; });  // which waits for the group

  EXPECT_EQ(outcomes(log), 0u);
  EXPECT_EQ(row(id), before);
  auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (open > 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open, 0) << "the ping's connection is still open";
}

TEST_F(Poller, NoEnabledServerLogsNothing) {
  insert("off", "127.0.0.1:1", false);
  LogCapture log;
  PollerSetup setup;
  setup.Interval = 10ms;
  auto until = std::chrono::steady_clock::now() + 200ms;
  runPoller(setup, [&] { return std::chrono::steady_clock::now() > until; });
  auto recs = records(log);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Msg, "Starting server poller...");
  EXPECT_EQ(recs[1].Msg, "Stopping server poller...");
}

TEST_F(Poller, ListingFailureIsLoggedAndTheLoopGoesOn) {
  LogCapture log;
  PollerSetup setup;
  setup.DbUrl = "postgresql://postgres@127.0.0.1:1/postgres?sslmode=disable&connect_timeout=5";
  setup.Interval = 20ms;
  auto failures = [&] {
    std::size_t n = 0;
    for (const auto& r : records(log))
      if (r.Msg == "Poller: failed to get servers") ++n;
    return n;
  };
  runPoller(setup, [&] { return failures() >= 3; });
  for (const auto& r : records(log)) {
    if (r.Msg != "Poller: failed to get servers") continue;
    EXPECT_EQ(r.Level, "ERROR");
    EXPECT_EQ(r.Keys(), std::vector<std::string>{"error"});
    EXPECT_FALSE(r.Attr("error").empty());
  }
  EXPECT_EQ(records(log).back().Msg, "Stopping server poller...");
}

// ---- several instances on one database ----

// One instance of the service as far as polling goes: pools of its own (so sessions of its own),
// its poll lock and its poller. Each instance resolves the shared server address to a game server
// of its own, so the pings that a game server takes tell which instance polled.
class Instance {
 public:
  static constexpr const char* Address = "play.test:25565";

  Instance() {
    dns_.Hosts[{"play.test", "25565"}] = {mcping::testing::Loopback(game_.Server.Port())};
  }
  ~Instance() { cpu_.join(); }

  awaitable<void> Start(std::chrono::steady_clock::duration interval) {
    auto ex = co_await asio::this_coro::executor;
    auto main = pg::Pool::Create(ex, db().Url());
    if (!main) throw std::runtime_error(main.error().Text());
    main_ = *main;
    lockPool_ = pg::Pool::Create(ex, lockConfig(*main_));
    repo_.emplace(*main_);
    lock_.emplace(*lockPool_);
    poller_.emplace(*repo_, client_, cpu_, interval, &*lock_);
    tasks_.Spawn(ex, poller_->Start(tasks_));
  }

  // Stops polling and closes the lock's connection, as a process that goes away.
  awaitable<void> Stop() {
    tasks_.Cancel();
    bool ended = co_await tasks_.Wait(std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(ended) << tasks_.Running() << " tasks left";
    co_await lockPool_->Close();
  }

  // Once no poll is under way: the pools go while their executor still runs, and the CPU pool
  // is joined before it goes (its last hand-back still refers to it).
  awaitable<void> Close() {
    co_await main_->Close();
    main_.reset();
    lockPool_.reset();
    cpu_.join();
  }

  int Polls() const { return game_.Server.Accepted(); }

 private:
  StatusServer game_{R"({"description":"shared"})"};
  mcping::testing::FakeResolver dns_;
  mcping::PingClient client_{dns_};
  asio::thread_pool cpu_{1};
  std::shared_ptr<pg::Pool> main_, lockPool_;
  std::optional<database::ServerRepository> repo_;
  std::optional<database::PollLock> lock_;
  std::optional<core::ServerPoller> poller_;
  base::TaskGroup tasks_;
};

// The backend that holds the poll lock in this test's database, or empty.
std::string lockHolder() {
  auto rows = db().Query(
      "SELECT pid::text FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 1 "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND ((classid::bigint << 32) | objid::bigint) = $1",
      {std::to_string(database::PollLock::Key)});
  return rows.empty() ? std::string() : rows[0][0].value_or("");
}

// Once the instances have stopped (Stop waits for their tasks) no poll is under way: each one
// started has written its outcome line, or was cut short by the stop without a word.
void expectSettled(const LogCapture& log, const std::vector<const Instance*>& instances) {
  std::size_t polls = 0;
  for (const Instance* i : instances) polls += static_cast<std::size_t>(i->Polls());
  EXPECT_LE(outcomes(log), polls);
}

// Nothing but the lines a single poller writes: skipping a cycle and losing the lock are quiet.
// A poll whose write was under way as its instance stopped fails it with the cancelled context.
void expectOnlyPollerLines(const LogCapture& log, std::size_t instances) {
  std::size_t starts = 0, stops = 0;
  for (const auto& r : records(log)) {
    if (r.Msg == "Starting server poller...") {
      ++starts;
    } else if (r.Msg == "Stopping server poller...") {
      ++stops;
    } else if (r.Msg == "Poller: failed to update status") {
      EXPECT_NE(r.Attr("error").find("context canceled"), std::string::npos) << r.Attr("error");
    } else {
      EXPECT_EQ(r.Msg, "Poller: successfully polled server") << r.Attr("error");
    }
  }
  EXPECT_EQ(starts, instances);
  EXPECT_EQ(stops, instances);
}

TEST_F(Poller, OnlyTheLockHolderPollsAndAnotherTakesOverWhenItStops) {
  insert("Shared", Instance::Address);
  Instance first, second;
  LogCapture log;
  testsupport::Run([&](asio::any_io_executor) -> awaitable<void> {
    co_await first.Start(100ms);
    auto firstPolled = [&] { return first.Polls() >= 1; };
    CO_REQUIRE(co_await testsupport::EventuallyHolds(firstPolled));
    // The second starts with a cycle at once and ticks between the first one's ticks; every
    // cycle of the first one's interval is already taken.
    co_await second.Start(100ms);
    auto severalCycles = [&] { return first.Polls() >= 6; };
    CO_REQUIRE(co_await testsupport::EventuallyHolds(severalCycles));
    EXPECT_EQ(second.Polls(), 0);
    std::string holder = lockHolder();
    EXPECT_FALSE(holder.empty());

    co_await first.Stop();
    int firstPolls = first.Polls();
    auto tookOver = [&] { return second.Polls() >= 3; };
    CO_REQUIRE(co_await testsupport::EventuallyHolds(tookOver));
    EXPECT_EQ(first.Polls(), firstPolls);
    EXPECT_NE(lockHolder(), holder);
    co_await second.Stop();
    expectSettled(log, {&first, &second});
    co_await first.Close();
    co_await second.Close();
  });
  EXPECT_EQ(lockHolder(), "");  // stopping gives the lock back
  expectOnlyPollerLines(log, 2);
}

TEST_F(Poller, LockLostWithItsConnectionIsTakenAgainAtTheNextTick) {
  insert("Shared", Instance::Address);
  Instance only;
  LogCapture log;
  testsupport::Run([&](asio::any_io_executor) -> awaitable<void> {
    co_await only.Start(100ms);
    auto polled = [&] { return only.Polls() >= 1; };
    CO_REQUIRE(co_await testsupport::EventuallyHolds(polled));
    std::string holder = lockHolder();
    CO_REQUIRE(!holder.empty());
    db().Exec("SELECT pg_terminate_backend($1)", {holder});
    int before = only.Polls();
    auto retaken = [&] {
      std::string now = lockHolder();
      return !now.empty() && now != holder && only.Polls() >= before + 3;
    };
    CO_REQUIRE(co_await testsupport::EventuallyHolds(retaken));
    co_await only.Stop();
    expectSettled(log, {&only});
    co_await only.Close();
  });
  expectOnlyPollerLines(log, 1);
}

// The holder's transaction stays open for days: it must not pin a snapshot (and with it every
// dead row version) even where the server's default isolation would keep one per transaction.
TEST_F(Poller, LockHolderKeepsNoSnapshotWhateverTheDefaultIsolation) {
  struct DefaultIsolation {
    DefaultIsolation() {
      db().Exec(
          "ALTER DATABASE monitoring_poller SET default_transaction_isolation = 'repeatable read'");
    }
    ~DefaultIsolation() {
      db().Exec("ALTER DATABASE monitoring_poller RESET default_transaction_isolation");
    }
  } isolation;
  insert("Shared", Instance::Address);
  Instance only;
  LogCapture log;
  testsupport::Run([&](asio::any_io_executor) -> awaitable<void> {
    co_await only.Start(100ms);
    auto polled = [&] { return only.Polls() >= 3; };  // re-checked at two ticks since taken
    CO_REQUIRE(co_await testsupport::EventuallyHolds(polled));
    std::string holder = lockHolder();
    CO_REQUIRE(!holder.empty());
    // Sampled between the holder's statements, while its transaction idles.
    std::vector<std::vector<std::optional<std::string>>> activity;
    auto idle = [&] {
      activity = db().Query(
          "SELECT state, (backend_xmin IS NULL)::text FROM pg_stat_activity WHERE pid = $1",
          {holder});
      return activity.size() == 1 && activity[0][0] == "idle in transaction";
    };
    CO_REQUIRE(co_await testsupport::EventuallyHolds(idle));
    EXPECT_EQ(activity[0][1], "true");  // no snapshot, so no xmin
    co_await only.Stop();
    expectSettled(log, {&only});
    co_await only.Close();
  });
  expectOnlyPollerLines(log, 1);
}

// ---- against a real game server's status responder ----

TEST_F(Poller, RealGameServerStatusIsStored) {
  std::string node = testsupport::FindNode();
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(
      std::filesystem::exists(PROJECT_SOURCE_DIR "/tests/peers/node_modules/minecraft-protocol"))
      << "run npm install in tests/peers";
  json::object options{{"motd", "A \u00a7lbold\u00a7r server"},
                       {"maxPlayers", 50},
                       {"playerCount", 3},
                       {"version", "1.20.2"}};
  testsupport::NodePeer peer(node, "tests/mcping/status_peer.js", json::serialize(options));
  json::value hello = peer.Next();
  ASSERT_TRUE(hello.is_object() && hello.as_object().contains("port")) << json::serialize(hello);
  int port = hello.at("port").to_number<int>();
  std::int64_t id = insert("Real", "127.0.0.1:" + std::to_string(port));

  LogCapture log;
  runPoller({}, [&] { return outcomes(log) >= 1; });
  auto recs = records(log);
  for (const auto& r : recs)
    if (isOutcome(r)) {
      EXPECT_EQ(r.Msg, "Poller: successfully polled server") << r.Attr("error");
    }

  auto r = row(id);
  EXPECT_EQ(r[6], "A \x1b[1mbold\x1b[0m server\x1b[0m");
  EXPECT_EQ(r[7], "3");
  EXPECT_EQ(r[8], "50");
  EXPECT_EQ(r[9], "1.20.2");
  ASSERT_TRUE(r[4].has_value());
  auto doc = json::parse(*r[4]);
  EXPECT_EQ(doc.at("version").at("protocol").to_number<int>(), 764);
  ASSERT_TRUE(r[10].has_value());
  EXPECT_GE(std::stoll(*r[10]), 0);

  json::value handshake = peer.Next();
  ASSERT_TRUE(handshake.is_object()) << json::serialize(handshake);
  EXPECT_EQ(handshake.at("handshake").at("host").as_string(), "127.0.0.1");
  EXPECT_EQ(handshake.at("handshake").at("port").to_number<int>(), port);
  EXPECT_EQ(handshake.at("handshake").at("nextState").to_number<int>(), 1);
}

}  // namespace
