/*
 * Tests ServerRepository on rows put into game_servers by direct SQL: the two list queries, the
 * update that stores a poll, and the text of the statements. insert makes a server that has not
 * been polled, insertPolled one with old values in its status columns, and row reads a whole row
 * so that a test can compare it before and after a call. Run gives the body a repository on a
 * pool, while db() uses connections of its own and so sees just what has been committed. The table
 * is emptied before each test.
 */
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
    // No status column is left NULL and the values are recognizable, so a column that an update
    // skips, or that a list query should not fill, shows up.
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
  // The first pass sees an empty table, the second a table with just a disabled server; both give
  // an empty list and success.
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
    // In id order, since Plain was inserted first; the result is sorted to match.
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
  // Would make a fourth row if disabled servers were not filtered out.
  insertPolled("Aardvark (off)", false);
  std::int64_t gamma = insert("gamma", "gamma.example");
  // Epoch seconds with six decimals match PostgreSQL's microsecond resolution and keep time zones
  // and date formats out of the comparison.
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
        // A double near 1.7e9 has steps of about 2.4e-7, so a tolerance of one microsecond covers
        // the rounding of both values.
        EXPECT_NEAR(seconds, std::stod(polledAt), 1e-6);
        EXPECT_EQ(s.Motd, "old motd");
        EXPECT_EQ(s.PlayerCount, 1);
        EXPECT_EQ(s.MaxPlayers, 2);
        EXPECT_EQ(s.VersionName, "old");
        EXPECT_EQ(s.PingBackendServer, 3);
      } else {
        EXPECT_TRUE(s.ID == never || s.ID == gamma);
        // NULL columns must come back as absent, not as 0 or an empty text, which are values a
        // poll can store.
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
  // Both bounds come from the database clock, as does the stored time, so a difference from the
  // clock of the test machine does not matter. Each query is its own transaction, and now() is the
  // start of the transaction, so before <= last_polled_at <= after.
  std::string before = db().Value("SELECT now()::text");
  // Ping 0 and the empty texts replace 3, 'old motd' and 'old', so reading them back shows that a
  // zero or empty value is written and not skipped.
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
  // The JSON returns byte for byte; a jsonb column would have changed its spacing.
  EXPECT_EQ(db().Value("SELECT status_json FROM game_servers WHERE id = $1", {std::to_string(id)}),
            status.StatusJSON);
  EXPECT_EQ(db().Value("SELECT count(*) FROM game_servers WHERE id = $1 AND last_polled_at "
                       "BETWEEN $2::timestamptz AND $3::timestamptz",
                       {std::to_string(id), before, after}),
            "1");
  // Whole-row equality shows that the update touched no column of the other server.
  EXPECT_EQ(row(other), otherBefore);
}

TEST_F(ServerRepo, UpdateServerStatusStoresFullValues) {
  std::int64_t id = insert("Big", "big.example");
  // The values go to the limits: 2147483647 is the largest signed 32-bit integer, 9000000000 needs
  // a 64-bit column, and the motd carries escape bytes and the two-byte UTF-8 sequence c2 a7.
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
  // Counting from 0, column 4 is status_json and 6 to 10 are motd, player_count, max_players,
  // version_name and ping_backend_server; 5 is last_polled_at, left out because its value is not
  // known beforehand. The size check fails when a column is added, before the positions can
  // mislead.
  ASSERT_EQ(r.size(), 11u);
  EXPECT_EQ(r[4], status.StatusJSON);
  EXPECT_EQ(r[6], status.Motd);
  EXPECT_EQ(r[7], "2147483647");
  EXPECT_EQ(r[8], "-1");
  EXPECT_EQ(r[9], "Paper 1.20.2");
  EXPECT_EQ(r[10], "9000000000");
}

TEST_F(ServerRepo, UpdateServerStatusOfAnUnknownIdChangesNothing) {
  std::int64_t id = insertPolled("Only");
  auto before = row(id);
  Run([&](ServerRepository& repo) -> awaitable<void> {
    ServerStatus status = minimalStatus();
    // The table holds one row, so id + 1000 matches nothing; to SQL an UPDATE of zero rows is a
    // success, and the repository reports no error.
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
    // If this write went through, status_json would become {} and the final row comparison would
    // fail.
    auto written = co_await repo.UpdateServerStatus(cancelled, id, status);
    CO_REQUIRE(!written);
    EXPECT_TRUE(base::Is(written.error(), pg::ErrCanceled)) << written.error().Text();

    // A value the column cannot hold fails the statement as a whole.
    ServerStatus tooManyPlayers = minimalStatus();
    // 2^40 is 1099511627776, beyond a 32-bit column; the LL is needed because shifting a 32-bit
    // int by 40 is undefined.
    tooManyPlayers.PlayerCount = 1LL << 40;
    auto tooMany = co_await repo.UpdateServerStatus(background, id, tooManyPlayers);
    EXPECT_FALSE(tooMany.has_value());
  });
  EXPECT_EQ(row(id), before);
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
  // This INSERT runs on a connection of its own, so it does not appear among the pool's
  // statements.
  std::int64_t id = insert("alpha", "alpha.example");
  std::set<std::string> prepared;
  const std::string url = testsupport::WithSetting(db().Url(), "pool_max_conns", "1");
  accountstest::WithPool(url, [&](pg::Pool& pool) -> awaitable<void> {
    ServerRepository repo(pool);
    const ServerStatus status = minimalStatus();
    // Order is of no matter to the set, but each method has to run at least once before the
    // statements are listed, or its text would be missing.
    CO_REQUIRE_OK(co_await repo.GetAllEnabledServers(background));
    CO_REQUIRE_OK(co_await repo.UpdateServerStatus(background, id, status));
    CO_REQUIRE_OK(co_await repo.GetAllWithStatus(background));
    prepared = co_await accountstest::PreparedStatements(pool);
  });
  EXPECT_EQ(prepared, expected);
}

}  // namespace
