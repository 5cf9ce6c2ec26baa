#include "database/server_repository.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/fixture.h"

namespace {

using accountstest::awaitable;
using accountstest::Db;
using database::ServerRepository;
using models::GameServer;
using models::ServerStatus;

Db& db() {
  static Db d("monitoring_server_repo");
  return d;
}

const base::Context background = base::Context::Background();

ServerStatus minimalStatus() {
  ServerStatus s;
  s.StatusJSON = "{}";
  return s;
}

class ServerRepo : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  template <class Body>
  void Run(Body body) {
    accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> awaitable<void> {
      ServerRepository repo(pool);
      co_await body(repo);
    });
  }

  // A row as maintained by hand; its status columns stay NULL. Returns its id.
  std::int64_t insert(const std::string& name, const std::string& address, bool enabled = true) {
    return std::stoll(db().Value(
        "INSERT INTO game_servers (name, address, is_enabled) VALUES ($1, $2, $3) RETURNING id",
        {name, address, enabled ? "true" : "false"}));
  }

  // A row with every status column set, as after a poll an hour ago.
  std::int64_t insertPolled(const std::string& name, bool enabled = true) {
    return std::stoll(db().Value(
        "INSERT INTO game_servers (name, address, is_enabled, status_json, last_polled_at, motd, "
        "player_count, max_players, version_name, ping_backend_server) VALUES ($1, 'old.example', "
        "$2, '{\"old\":true}', now() - interval '1 hour', 'old motd', 1, 2, 'old', 3) RETURNING id",
        {name, enabled ? "true" : "false"}));
  }

  // Every column of one row as text, NULL as nullopt.
  std::vector<std::optional<std::string>> row(std::int64_t id) {
    auto rows = db().Query("SELECT * FROM game_servers WHERE id = $1", {std::to_string(id)});
    return rows.empty() ? std::vector<std::optional<std::string>>{} : rows[0];
  }
};

TEST_F(ServerRepo, NoEnabledServerGivesAbsentListsAndNoError) {
  for (bool withDisabled : {false, true}) {
    if (withDisabled) insertPolled("Off", false);
    Run([&](ServerRepository& repo) -> awaitable<void> {
      auto enabled = co_await repo.GetAllEnabledServers(background);
      CO_REQUIRE_OK(enabled);
      EXPECT_TRUE(enabled->empty());
      auto listed = co_await repo.GetAllWithStatus(background);
      CO_REQUIRE_OK(listed);
      EXPECT_TRUE(listed->empty());
    });
  }
}

TEST_F(ServerRepo, GetAllEnabledServersFillsOnlyIdNameAndAddress) {
  std::int64_t plain = insert("Plain", "plain.example:25566");
  std::int64_t polled = insertPolled("Polled");
  insert("Disabled", "off.example", false);
  Run([&](ServerRepository& repo) -> awaitable<void> {
    auto servers = co_await repo.GetAllEnabledServers(background);
    CO_REQUIRE_OK(servers);
    CO_REQUIRE(servers->size() == 2);
    std::vector<GameServer> expected(2);
    expected[0].ID = plain;
    expected[0].Name = "Plain";
    expected[0].Address = "plain.example:25566";
    expected[1].ID = polled;
    expected[1].Name = "Polled";
    expected[1].Address = "old.example";
    // No ordering is asked of the statement.
    auto got = *servers;
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
    EXPECT_EQ(got, expected);  // IsEnabled stays false, every optional absent
  });
}

TEST_F(ServerRepo, GetAllWithStatusOrdersByNameAndKeepsNullsAbsent) {
  std::int64_t never = insert("beta", "beta.example");
  std::int64_t polled = insertPolled("Alpha");
  insertPolled("Aardvark (off)", false);
  std::int64_t gamma = insert("gamma", "gamma.example");
  std::string polledAt = db().Value(
      "SELECT extract(epoch FROM last_polled_at)::numeric(20,6)::text FROM game_servers WHERE id = "
      "$1",
      {std::to_string(polled)});
  Run([&](ServerRepository& repo) -> awaitable<void> {
    auto servers = co_await repo.GetAllWithStatus(background);
    CO_REQUIRE_OK(servers);
    CO_REQUIRE(servers->size() == 3);
    // The database's collation decides; compare with its own ordering.
    auto order = db().Query("SELECT id FROM game_servers WHERE is_enabled ORDER BY name");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::to_string((*servers)[i].ID), *order[i][0]);

    for (const auto& s : *servers) {
      EXPECT_TRUE(s.IsEnabled);
      EXPECT_FALSE(s.StatusJSON.has_value());  // never selected
      if (s.ID == polled) {
        EXPECT_EQ(s.Name, "Alpha");
        EXPECT_EQ(s.Address, "old.example");
        CO_REQUIRE(s.LastPolledAt.has_value());
        double seconds =
            static_cast<double>(s.LastPolledAt->UnixSeconds) + s.LastPolledAt->Nanoseconds / 1e9;
        EXPECT_NEAR(seconds, std::stod(polledAt), 1e-6);
        EXPECT_EQ(s.Motd, "old motd");
        EXPECT_EQ(s.PlayerCount, 1);
        EXPECT_EQ(s.MaxPlayers, 2);
        EXPECT_EQ(s.VersionName, "old");
        EXPECT_EQ(s.PingBackendServer, 3);
      } else {
        EXPECT_TRUE(s.ID == never || s.ID == gamma);
        EXPECT_FALSE(s.LastPolledAt || s.Motd || s.PlayerCount || s.MaxPlayers || s.VersionName ||
                     s.PingBackendServer)
            << s.Name;
      }
    }
  });
}

TEST_F(ServerRepo, UpdateServerStatusWritesOnePollWithTheDatabaseClock) {
  std::int64_t id = insertPolled("Target");
  std::int64_t other = insertPolled("Other");
  auto otherBefore = row(other);
  std::string before = db().Value("SELECT now()::text");
  ServerStatus status{
      .StatusJSON = R"({"description":"","players":{"max":20,"online":7}})",
      .Motd = "",
      .PlayerCount = 7,
      .MaxPlayers = 20,
      .VersionName = "",
      .Ping = 0,
  };
  Run([&](ServerRepository& repo) -> awaitable<void> {
    auto r = co_await repo.UpdateServerStatus(background, id, status);
    CO_REQUIRE_OK(r);
    auto listed = co_await repo.GetAllWithStatus(background);
    CO_REQUIRE_OK(listed);
    CO_REQUIRE(listed->size() == 2);
    const GameServer& s = (*listed)[0].ID == id ? (*listed)[0] : (*listed)[1];
    // Empty texts are stored and read back as present empty texts, not as NULL.
    EXPECT_EQ(s.Motd, std::optional<std::string>(""));
    EXPECT_EQ(s.VersionName, std::optional<std::string>(""));
    EXPECT_EQ(s.PlayerCount, 7);
    EXPECT_EQ(s.MaxPlayers, 20);
    EXPECT_EQ(s.PingBackendServer, 0);
  });
  std::string after = db().Value("SELECT now()::text");
  EXPECT_EQ(db().Value("SELECT status_json FROM game_servers WHERE id = $1", {std::to_string(id)}),
            status.StatusJSON);
  EXPECT_EQ(db().Value("SELECT count(*) FROM game_servers WHERE id = $1 AND last_polled_at "
                       "BETWEEN $2::timestamptz AND $3::timestamptz",
                       {std::to_string(id), before, after}),
            "1");
  EXPECT_EQ(row(other), otherBefore);
}

TEST_F(ServerRepo, UpdateServerStatusStoresFullValues) {
  std::int64_t id = insert("Big", "big.example");
  ServerStatus status{
      .StatusJSON = std::string(R"({"description":")") + std::string(100'000, 'x') + "\"}",
      .Motd = "\x1b[92mHi \xc2\xa7k\x1b[0m",
      .PlayerCount = 2'147'483'647,
      .MaxPlayers = -1,
      .VersionName = "Paper 1.20.2",
      .Ping = 9'000'000'000,
  };
  Run([&](ServerRepository& repo) -> awaitable<void> {
    CO_REQUIRE_OK(co_await repo.UpdateServerStatus(background, id, status));
  });
  auto r = row(id);
  ASSERT_EQ(r.size(), 13u);
  EXPECT_EQ(r[4], status.StatusJSON);
  EXPECT_EQ(r[6], status.Motd);
  EXPECT_EQ(r[7], "2147483647");
  EXPECT_EQ(r[8], "-1");
  EXPECT_EQ(r[9], "Paper 1.20.2");
  EXPECT_EQ(r[10], "9000000000");
  // The availability columns are the poller's other write.
  EXPECT_EQ(r[11], std::nullopt);
  EXPECT_EQ(r[12], std::nullopt);
}

TEST_F(ServerRepo, UpdateServerStatusOfAnUnknownIdChangesNothing) {
  std::int64_t id = insertPolled("Only");
  auto before = row(id);
  Run([&](ServerRepository& repo) -> awaitable<void> {
    ServerStatus status = minimalStatus();
    auto r = co_await repo.UpdateServerStatus(background, id + 1000, status);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  });
  EXPECT_EQ(row(id), before);
  EXPECT_EQ(db().Count("game_servers"), 1);
}

TEST_F(ServerRepo, FailuresArePassedUpAndLeaveRowsAsTheyWere) {
  std::int64_t id = insertPolled("Kept");
  auto before = row(id);
  Run([&](ServerRepository& repo) -> awaitable<void> {
    auto cancelled = base::Context::WithCancel();
    cancelled.Cancel();
    auto listed = co_await repo.GetAllWithStatus(cancelled);
    CO_REQUIRE(!listed);
    EXPECT_TRUE(base::Is(listed.error(), pg::ErrCanceled)) << listed.error().Text();
    auto enabled = co_await repo.GetAllEnabledServers(cancelled);
    CO_REQUIRE(!enabled);
    EXPECT_TRUE(base::Is(enabled.error(), pg::ErrCanceled)) << enabled.error().Text();
    ServerStatus status = minimalStatus();
    auto written = co_await repo.UpdateServerStatus(cancelled, id, status);
    CO_REQUIRE(!written);
    EXPECT_TRUE(base::Is(written.error(), pg::ErrCanceled)) << written.error().Text();

    // A value the column cannot hold fails the statement as a whole.
    ServerStatus tooManyPlayers = minimalStatus();
    tooManyPlayers.PlayerCount = 1LL << 40;
    auto tooMany = co_await repo.UpdateServerStatus(background, id, tooManyPlayers);
    EXPECT_FALSE(tooMany.has_value());
  });
  EXPECT_EQ(row(id), before);
}

// ---- availability ----

// online_since and offline_since of one row, NULL as nullopt.
std::vector<std::optional<std::string>> availability(std::int64_t id) {
  return db()
      .Query("SELECT online_since::text, offline_since::text FROM game_servers WHERE id = $1",
             {std::to_string(id)})
      .at(0);
}

// A run of answers keeps the time of its first one; a silence clears it and keeps the time of
// its first failure, and the other way round.
TEST_F(ServerRepo, AvailabilityKeepsTheStartOfEachRun) {
  std::int64_t id = insert("Up", "up.example");
  const std::optional<std::string> none;
  auto record = [&](bool answered) {
    Run([&](ServerRepository& repo) -> awaitable<void> {
      CO_REQUIRE_OK(co_await repo.RecordAvailability(background, id, "up.example", answered));
    });
  };
  auto back = [&](const std::string& column) {
    db().Exec(
        "UPDATE game_servers SET " + column + " = " + column + " - interval '1 hour' WHERE id = $1",
        {std::to_string(id)});
  };
  EXPECT_EQ(availability(id), (std::vector{none, none}));

  record(true);
  auto first = availability(id);
  ASSERT_TRUE(first[0]);
  EXPECT_EQ(first[1], none);
  back("online_since");  // so that a rewrite would show
  auto earlier = availability(id)[0];
  record(true);
  EXPECT_EQ(availability(id), (std::vector{earlier, none}));

  record(false);
  auto silent = availability(id);
  EXPECT_EQ(silent[0], none);
  ASSERT_TRUE(silent[1]);
  back("offline_since");
  auto silentSince = availability(id)[1];
  record(false);
  EXPECT_EQ(availability(id), (std::vector{none, silentSince}));

  record(true);
  auto again = availability(id);
  ASSERT_TRUE(again[0]);
  EXPECT_NE(again[0], earlier);
  EXPECT_EQ(again[1], none);
}

// The outcome of a poll of an address the row no longer has, or of a row that is gone, changes
// nothing; the status columns are never touched.
TEST_F(ServerRepo, AvailabilityOfAMovedOrRemovedServerChangesNothing) {
  std::int64_t id = insertPolled("Moved");
  db().Exec("UPDATE game_servers SET address = 'new.example' WHERE id = $1", {std::to_string(id)});
  auto before = row(id);
  Run([&](ServerRepository& repo) -> awaitable<void> {
    CO_REQUIRE_OK(co_await repo.RecordAvailability(background, id, "old.example", true));
    CO_REQUIRE_OK(co_await repo.RecordAvailability(background, id + 1, "new.example", false));
  });
  EXPECT_EQ(row(id), before);
}

TEST_F(ServerRepo, ListWithAvailabilityIsTheStatusListWithThreeMore) {
  std::int64_t up = insertPolled("b-up");
  std::int64_t down = insertPolled("a-down");
  std::int64_t fresh = insert("c-fresh", "fresh.example");
  insertPolled("off", false);
  db().Exec("UPDATE game_servers SET online_since = '2024-01-02 03:04:05+00' WHERE id = $1",
            {std::to_string(up)});
  db().Exec("UPDATE game_servers SET offline_since = '2024-02-03 04:05:06+00' WHERE id = $1",
            {std::to_string(down)});
  Run([&](ServerRepository& repo) -> awaitable<void> {
    auto plain = co_await repo.GetAllWithStatus(background);
    auto listed = co_await repo.GetAllWithAvailability(background);
    CO_REQUIRE_OK(plain);
    CO_REQUIRE_OK(listed);
    CO_REQUIRE(listed->size() == 3u && plain->size() == 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(static_cast<const GameServer&>((*listed)[i]), (*plain)[i]);
    EXPECT_EQ((*listed)[0].ID, down);
    EXPECT_EQ((*listed)[0].Online, false);
    EXPECT_FALSE((*listed)[0].OnlineSince);
    CO_REQUIRE((*listed)[0].OfflineSince.has_value());
    EXPECT_EQ((*listed)[0].OfflineSince->UnixSeconds, 1706933106);
    EXPECT_EQ((*listed)[1].ID, up);
    EXPECT_EQ((*listed)[1].Online, true);
    CO_REQUIRE((*listed)[1].OnlineSince.has_value());
    EXPECT_EQ((*listed)[1].OnlineSince->UnixSeconds, 1704164645);
    EXPECT_FALSE((*listed)[1].OfflineSince);
    EXPECT_EQ((*listed)[2].ID, fresh);
    EXPECT_FALSE((*listed)[2].Online);
    EXPECT_FALSE((*listed)[2].OnlineSince);
    EXPECT_FALSE((*listed)[2].OfflineSince);
  });
}

// ---- the administrators' rows ----

TEST_F(ServerRepo, CreateListUpdateAndDelete) {
  insertPolled("Old");
  Run([&](ServerRepository& repo) -> awaitable<void> {
    GameServer want;
    want.Name = "Lobby";
    want.Address = "lobby.example:25566";
    want.IsEnabled = false;
    auto created = co_await repo.CreateServer(background, want);
    CO_REQUIRE_OK(created);
    EXPECT_EQ(created->ID, 2);
    EXPECT_EQ(created->Name, "Lobby");
    EXPECT_EQ(created->Address, "lobby.example:25566");
    EXPECT_FALSE(created->IsEnabled);
    EXPECT_FALSE(created->LastPolledAt);
    EXPECT_FALSE(created->StatusJSON);  // never read back

    auto all = co_await repo.ListServers(background);
    CO_REQUIRE_OK(all);
    CO_REQUIRE(all->size() == 2u);
    EXPECT_EQ((*all)[0].Name, "Old");  // by id, disabled ones too
    EXPECT_EQ((*all)[0].Motd, "old motd");
    EXPECT_EQ((*all)[1], *created);

    models::GameServerChange rename;
    rename.Name = "Hub";
    auto renamed = co_await repo.UpdateServer(background, created->ID, rename);
    CO_REQUIRE_OK(renamed);
    EXPECT_EQ(renamed->Name, "Hub");
    EXPECT_EQ(renamed->Address, "lobby.example:25566");
    EXPECT_FALSE(renamed->IsEnabled);

    models::GameServerChange nothing;
    auto same = co_await repo.UpdateServer(background, created->ID, nothing);
    CO_REQUIRE_OK(same);
    EXPECT_EQ(*same, *renamed);

    auto missing = co_await repo.UpdateServer(background, 99, rename);
    CO_REQUIRE(!missing);
    EXPECT_TRUE(base::Is(missing.error(), database::ErrServerNotFound));

    CO_REQUIRE_OK(co_await repo.DeleteServer(background, created->ID));
    auto again = co_await repo.DeleteServer(background, created->ID);
    CO_REQUIRE(!again);
    EXPECT_TRUE(base::Is(again.error(), database::ErrServerNotFound));
    auto left = co_await repo.ListServers(background);
    CO_REQUIRE_OK(left);
    EXPECT_EQ(left->size(), 1u);
  });
}

// A new address or enabling a disabled server forgets its availability (it belonged to the old
// address, or to before the pause); a new name, the same address or disabling keep it. The
// status columns stay as the last poll left them.
TEST_F(ServerRepo, UpdateForgetsAvailabilityOnlyForANewAddressOrEnabling) {
  struct Case {
    std::string Name;
    bool WasEnabled;
    models::GameServerChange Change;
    bool Forgets;
  };
  auto change = [](std::optional<std::string> name, std::optional<std::string> address,
                   std::optional<bool> enabled) {
    return models::GameServerChange{std::move(name), std::move(address), enabled};
  };
  const std::vector<Case> cases = {
      {"rename", true, change("New name", std::nullopt, std::nullopt), false},
      {"same address", true, change(std::nullopt, "old.example", std::nullopt), false},
      {"new address", true, change(std::nullopt, "new.example", std::nullopt), true},
      {"disable", true, change(std::nullopt, std::nullopt, false), false},
      {"enable an enabled one", true, change(std::nullopt, std::nullopt, true), false},
      {"enable a disabled one", false, change(std::nullopt, std::nullopt, true), true},
      {"rename a disabled one", false, change("x", std::nullopt, std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    db().Clear();
    std::int64_t id = insertPolled("Srv", c.WasEnabled);
    db().Exec(
        "UPDATE game_servers SET online_since = now() - interval '1 day', "
        "offline_since = now() - interval '2 days' WHERE id = $1",
        {std::to_string(id)});
    auto before = availability(id);
    auto status = db().Query("SELECT status_json, last_polled_at, motd FROM game_servers");
    Run([&](ServerRepository& repo) -> awaitable<void> {
      CO_REQUIRE_OK(co_await repo.UpdateServer(background, id, c.Change));
    });
    const std::optional<std::string> none;
    EXPECT_EQ(availability(id), (c.Forgets ? std::vector{none, none} : before));
    EXPECT_EQ(db().Query("SELECT status_json, last_polled_at, motd FROM game_servers"), status);
  }
}

TEST_F(ServerRepo, StatementsGoOutByteForByte) {
  // As the server received them, written with escapes so that a tab or line break lost from the
  // source shows.
  const std::set<std::string> expected = {
      "SELECT id, name, address FROM game_servers WHERE is_enabled = TRUE",
      "\n\t\tUPDATE game_servers SET\n\t\tstatus_json = $1, last_polled_at = NOW(), motd = $2, "
      "player_count = $3,\n\t\tmax_players = $4, version_name = $5, ping_backend_server = "
      "$6\n\t\tWHERE id = $7",
      "\n\t\tSELECT id, name, address, is_enabled, last_polled_at, motd,\n\t\tplayer_count, "
      "max_players, version_name, ping_backend_server\n\t\tFROM game_servers WHERE is_enabled = "
      "TRUE ORDER BY name",
  };
  std::int64_t id = insert("alpha", "alpha.example");
  std::set<std::string> prepared;
  const std::string url = testsupport::WithSetting(db().Url(), "pool_max_conns", "1");
  accountstest::WithPool(url, [&](pg::Pool& pool) -> awaitable<void> {
    ServerRepository repo(pool);
    const ServerStatus status = minimalStatus();
    CO_REQUIRE_OK(co_await repo.GetAllEnabledServers(background));
    CO_REQUIRE_OK(co_await repo.UpdateServerStatus(background, id, status));
    CO_REQUIRE_OK(co_await repo.GetAllWithStatus(background));
    prepared = co_await accountstest::PreparedStatements(pool);
  });
  EXPECT_EQ(prepared, expected);
}

}  // namespace
