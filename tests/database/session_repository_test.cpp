/*
 * Checks SessionRepository and the skin functions of UserRepository against a real PostgreSQL
 * database: recorded joins, access tokens, name lookup and skin storage. The tests share one
 * database, which the fixture empties and fills with two players before each test. A test
 * typically prepares rows with plain SQL through db(), hands a coroutine to Run, which calls the
 * repository on a pool, and then reads the tables back with SQL. What ends up stored is thus
 * checked apart from what the repository returned.
 */
#include "database/session_repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/fixture.h"
#include "database/user_repository.h"

namespace {

using accountstest::awaitable;
using accountstest::Db;
using database::ErrJoinNotFound;
using database::ErrTokenNotFound;
using database::SessionRepository;

// The function-local static is built at the first call and then shared by the tests here, so rows
// stay from one test to the next until SetUp clears them.
Db& db() {
  static Db d("session_repo");
  return d;
}

constexpr std::string_view kSteve = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kAlex = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The parse result is dereferenced unchecked, so pass only well-formed UUID text.
base::Uuid uuidOf(std::string_view text) { return *base::Uuid::Parse(text); }

class SessionRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing comes first: the fixed names and UUIDs below would otherwise collide with the rows
    // left by the preceding test.
    db().Clear();
    steve_ = db().InsertUser("Steve", "steve@example.com", "x", "user", true, std::string(kSteve));
    alex_ = db().InsertUser("Alex", "alex@example.com", "x", "user", true, std::string(kAlex));
  }

  // body takes a SessionRepository& and returns an awaitable. The repository lives in the outer
  // coroutine, which awaits body, so the reference holds across body's own suspensions but not
  // after it has finished.
  template <class Body>
  void Run(Body body) {
    accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> awaitable<void> {
      SessionRepository repo(pool);
      co_await body(repo);
    });
  }

  // Writes the row directly, so the token tests do not depend on repository code that issues
  // tokens.
  void insertToken(std::int64_t user, const std::string& token, const std::string& client) {
    db().Exec("INSERT INTO access_tokens (user_id, access_token, client_token) VALUES ($1, $2, $3)",
              {std::to_string(user), token, client});
  }
  std::int64_t tokens(const std::string& token) {
    return std::stoll(
        db().Value("SELECT count(*) FROM access_tokens WHERE access_token = $1", {token}));
  }

  std::int64_t steve_ = 0, alex_ = 0;
};

TEST_F(SessionRepo, JoinIsFoundByNameServerAndAddress) {
  // Only the skin columns are set. The cape is left unset and is expected to come back as an empty
  // string.
  db().Exec("UPDATE profiles SET skin_hash = $1, skin_model = 'slim' WHERE user_id = $2",
            {std::string(40, 'a'), std::to_string(steve_)});
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    CO_REQUIRE_OK(co_await repo.RecordJoin(ctx, uuidOf(kSteve), "server-1", "192.0.2.7"));
    // nullopt leaves the address out of the check, although the join was recorded with one.
    auto found = co_await repo.FindRecentJoin(ctx, "Steve", "server-1", std::nullopt);
    CO_REQUIRE_OK(found);
    EXPECT_EQ(found->first.UUID.String(), kSteve);
    EXPECT_EQ(found->first.Username, "Steve");
    EXPECT_EQ(found->second.SkinHash, std::string(40, 'a'));
    EXPECT_EQ(found->second.CapeHash, "");
    EXPECT_EQ(found->second.SkinModel, "slim");

    struct Case {
      std::string Name, Username, Server;
      std::optional<std::string_view> IP;
      bool Found;
    };
    for (const Case& c : std::vector<Case>{
             {"same address", "Steve", "server-1", "192.0.2.7", true},
             {"address in another form", "Steve", "server-1", "::ffff:192.0.2.7", false},
             {"other address", "Steve", "server-1", "192.0.2.8", false},
             {"other server", "Steve", "server-2", std::nullopt, false},
             {"name in other case", "steve", "server-1", std::nullopt, false},
             {"other player", "Alex", "server-1", std::nullopt, false},
             {"empty server id", "Steve", "", std::nullopt, false},
         }) {
      auto r = co_await repo.FindRecentJoin(ctx, c.Username, c.Server, c.IP);
      EXPECT_EQ(r.has_value(), c.Found) << c.Name;
      // A miss has to carry ErrJoinNotFound; otherwise a failed query would pass for a join that
      // is not there.
      if (!r) {
        EXPECT_TRUE(base::Is(r.error(), ErrJoinNotFound)) << c.Name << r.error().Text();
      }
    }
  });
}

TEST_F(SessionRepo, NewerJoinReplacesTheOlderOne) {
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    CO_REQUIRE_OK(co_await repo.RecordJoin(ctx, uuidOf(kSteve), "server-1", "192.0.2.7"));
    CO_REQUIRE_OK(co_await repo.RecordJoin(ctx, uuidOf(kSteve), "server-2", std::nullopt));
    auto r1 = co_await repo.FindRecentJoin(ctx, "Steve", "server-1", std::nullopt);
    EXPECT_FALSE(r1.has_value());
    auto r2 = co_await repo.FindRecentJoin(ctx, "Steve", "server-2", std::nullopt);
    EXPECT_TRUE(r2.has_value());
    // No address was known for the newer join: a check that names one cannot pass.
    auto r3 = co_await repo.FindRecentJoin(ctx, "Steve", "server-2", "192.0.2.7");
    EXPECT_FALSE(r3.has_value());
  });
  // Still one row for the player: the second RecordJoin took the place of the first instead of
  // adding to it.
  EXPECT_EQ(db().Count("session_joins"), 1);
}

TEST_F(SessionRepo, ExpiredJoinsAreNotFoundAndAreSweptAway) {
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    CO_REQUIRE_OK(co_await repo.RecordJoin(ctx, uuidOf(kSteve), "old", "192.0.2.7"));
    CO_REQUIRE_OK(co_await repo.RecordJoin(ctx, uuidOf(kAlex), "new", "192.0.2.8"));
  });
  // Backdates Steve's join instead of waiting. At 31 seconds it must count as expired, while
  // Alex's join from moments ago must not.
  db().Exec("UPDATE session_joins SET joined_at = now() - interval '31 seconds' WHERE user_id = $1",
            {std::to_string(steve_)});
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    auto r4 = co_await repo.FindRecentJoin(ctx, "Steve", "old", std::nullopt);
    EXPECT_FALSE(r4.has_value());
    auto r5 = co_await repo.FindRecentJoin(ctx, "Alex", "new", std::nullopt);
    EXPECT_TRUE(r5.has_value());
    // The sweep returns how many rows it deleted: Steve's one out of the two.
    auto swept = co_await repo.DeleteExpiredJoins(ctx);
    CO_REQUIRE_OK(swept);
    EXPECT_EQ(*swept, 1);
  });
  // string_agg joins the server ids of the remaining rows, so a leftover row would show up as a
  // second id in the text.
  EXPECT_EQ(db().Value("SELECT string_agg(server_id, ',') FROM session_joins"), "new");
}

TEST_F(SessionRepo, ValidateTokenComparesTheClientTokenWhenGiven) {
  insertToken(steve_, "token-1", "launcher");
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    auto r6 = co_await repo.ValidateToken(ctx, "token-1", "launcher");
    EXPECT_TRUE(r6.has_value());
    // An empty client token means that the caller gave none; the access token alone then decides,
    // although "launcher" is stored with it.
    auto r7 = co_await repo.ValidateToken(ctx, "token-1", "");
    EXPECT_TRUE(r7.has_value());
    // A wrong client token, an unknown token, an empty one and one in other letter case end in the
    // same error, so the caller cannot tell these cases apart.
    for (auto [token, client] : std::vector<std::pair<std::string, std::string>>{
             {"token-1", "other"}, {"token-2", ""}, {"", ""}, {"TOKEN-1", "launcher"}}) {
      auto r = co_await repo.ValidateToken(ctx, token, client);
      EXPECT_FALSE(r) << token << "/" << client;
      if (!r) {
        EXPECT_TRUE(base::Is(r.error(), ErrTokenNotFound));
      }
    }
  });
}

TEST_F(SessionRepo, RefreshReplacesTheTokenAndKeepsItsClientToken) {
  insertToken(steve_, "token-1", "launcher");
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    // A wrong client token must refuse the refresh and leave token-1 in place; the next refresh
    // relies on it.
    auto mismatch = co_await repo.RefreshToken(ctx, "token-1", "other", "token-2");
    CO_REQUIRE(!mismatch);
    EXPECT_TRUE(base::Is(mismatch.error(), ErrTokenNotFound));
    // With no client token given the refresh goes ahead and reports the stored "launcher", not the
    // empty text passed in.
    auto r = co_await repo.RefreshToken(ctx, "token-1", "", "token-2");
    CO_REQUIRE_OK(r);
    EXPECT_EQ(r->User.UUID.String(), kSteve);
    EXPECT_EQ(r->User.Username, "Steve");
    EXPECT_EQ(r->ClientToken, "launcher");
    // token-1 has already been replaced by token-2, so using it again fails, and token-3 must not
    // be stored. The counts after Run confirm both.
    auto again = co_await repo.RefreshToken(ctx, "token-1", "", "token-3");
    CO_REQUIRE(!again);
    EXPECT_TRUE(base::Is(again.error(), ErrTokenNotFound));
  });
  EXPECT_EQ(tokens("token-1"), 0);
  EXPECT_EQ(tokens("token-3"), 0);
  EXPECT_EQ(db().Value("SELECT user_id || ' ' || client_token FROM access_tokens "
                       "WHERE access_token = 'token-2'"),
            std::to_string(steve_) + " launcher");
}

TEST_F(SessionRepo, TokensAreDeletedOneByOneOrAllOfAPlayer) {
  insertToken(steve_, "s1", "");
  insertToken(steve_, "s2", "");
  insertToken(alex_, "a1", "");
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    CO_REQUIRE_OK(co_await repo.DeleteToken(ctx, "a1"));
    // Deleting a token that does not exist succeeds, so a deletion may be repeated.
    CO_REQUIRE_OK(co_await repo.DeleteToken(ctx, "never-issued"));
    // The result is the number of removed rows: s1 and s2 make 2, as a1 belonged to the other
    // player.
    auto removed = co_await repo.DeleteUserTokens(ctx, steve_);
    CO_REQUIRE_OK(removed);
    EXPECT_EQ(*removed, 2);
  });
  EXPECT_EQ(db().Count("access_tokens"), 0);
}

TEST_F(SessionRepo, NamesMatchExactlyOrUnambiguouslyWithoutCase) {
  // Two players whose names differ only in case make a lookup without case ambiguous.
  db().InsertUser("Notch", "notch@example.com", "x");
  db().InsertUser("notch", "notch2@example.com", "x");
  Run([&](SessionRepository& repo) -> awaitable<void> {
    auto ctx = base::Context::Background();
    struct Case {
      std::vector<std::string> Names;
      std::vector<std::string> Found;
    };
    // An exact match wins. "NOTCH" equals neither stored name exactly but both without case, so it
    // finds nobody, whereas "STEVE" has a single candidate. Three spellings of Steve yield him
    // once. The expected order is that of insertion, not of the request: asking for notch, Notch
    // gives Notch first. "Ste%" and "_teve" must not act as LIKE patterns.
    for (const Case& c : std::vector<Case>{
             {{"Steve", "Alex"}, {"Steve", "Alex"}},
             {{"STEVE", "steve", "Steve"}, {"Steve"}},
             {{"Notch"}, {"Notch"}},
             {{"notch", "Notch"}, {"Notch", "notch"}},
             {{"NOTCH"}, {}},
             {{"Herobrine", ""}, {}},
             {{"Ste%", "_teve"}, {}},
         }) {
      auto r = co_await repo.GetUsersByNames(ctx, c.Names);
      CO_REQUIRE_OK(r);
      std::vector<std::string> names;
      for (const auto& u : *r) names.push_back(u.Username);
      EXPECT_EQ(names, c.Found) << ::testing::PrintToString(c.Names);
    }
  });
}

TEST_F(SessionRepo, SkinAndModelAreStoredTogether) {
  // Calls WithPool directly, because Run hands out a SessionRepository and this test needs a
  // UserRepository.
  accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> awaitable<void> {
    database::UserRepository users(pool);
    auto ctx = base::Context::Background();
    CO_REQUIRE_OK(co_await users.UpdateSkinTx(ctx, steve_, std::string(40, 'b'), "slim"));
    auto model = co_await users.GetSkinModel(ctx, steve_);
    CO_REQUIRE_OK(model);
    EXPECT_EQ(*model, "slim");
    // An empty model must overwrite the earlier "slim" instead of leaving it beside the new skin.
    CO_REQUIRE_OK(co_await users.UpdateSkinTx(ctx, steve_, std::string(40, 'c'), ""));
    model = co_await users.GetSkinModel(ctx, steve_);
    CO_REQUIRE_OK(model);
    EXPECT_EQ(*model, "");
    // A user without profile row changes nothing.
    auto missing = co_await users.UpdateSkinTx(ctx, 999999, std::string(40, 'd'), "slim");
    CO_REQUIRE(!missing);
    EXPECT_TRUE(base::Is(missing.error(), database::ErrUserNotFound));
    auto none = co_await users.GetSkinModel(ctx, 999999);
    CO_REQUIRE(!none);
    EXPECT_TRUE(base::Is(none.error(), database::ErrUserNotFound));
  });
  // coalesce replaces only NULL, so "classic" here proves that the empty model was stored as NULL;
  // an empty string would leave nothing after the blank.
  EXPECT_EQ(db().Value("SELECT skin_hash || ' ' || coalesce(skin_model, 'classic') FROM profiles "
                       "WHERE user_id = $1",
                       {std::to_string(steve_)}),
            std::string(40, 'c') + " classic");
}

}  // namespace
