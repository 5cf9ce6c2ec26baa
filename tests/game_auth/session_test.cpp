// The game protocol beyond login, join and profile, through the service's router on a loopback
// port: the API root, the token lifecycle (validate, refresh, invalidate, signout), hasJoined on
// recorded joins, and the name lookup; at the root and under /api/yggdrasil alike.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/yggdrasil_handler.h"
#include "core/profile_service.h"
#include "core/session_service.h"
#include "database/fixture.h"
#include "database/session_repository.h"
#include "database/user_repository.h"
#include "lib/base/task_group.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/rsa.h"
#include "stack.h"

namespace {

using namespace gameauthtest;
namespace bj = boost::json;

accountstest::Db& db() {
  static accountstest::Db d("gameauth_session");
  return d;
}

// The two places every game route is served from.
const std::vector<std::string> kRoots = {"", "/api/yggdrasil"};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    db().Clear();
    steve_ =
        db().InsertUser("Steve_01", "steve@example.com", std::string(accountstest::kPasswordHash),
                        "user", true, std::string(kUuid));
    alex_ = db().InsertUser("Alex", "alex@example.com", std::string(accountstest::kPasswordHash));
    stack_.emplace(db().Url());
  }

  httptest::Response post(const std::string& path, const std::string& body,
                          const std::string& headers = {}) {
    return request(stack_->Port(), "POST", path, body,
                   "Content-Type: application/json\r\n" + headers);
  }
  httptest::Response get(const std::string& target, const std::string& headers = {}) {
    return request(stack_->Port(), "GET", target, {}, headers);
  }

  // A game login; the answer's access token.
  std::string login(const std::string& root, const std::string& user,
                    const std::string& clientToken = "launcher") {
    auto r = post(root + "/authserver/authenticate",
                  bj::serialize(bj::object{{"username", user},
                                           {"password", std::string(accountstest::kPassword)},
                                           {"clientToken", clientToken}}));
    EXPECT_EQ(r.Status, 200) << r.Body;
    return std::string(bj::parse(r.Body).at("accessToken").as_string());
  }
  int validate(const std::string& root, const std::string& token,
               const std::string& clientToken = {}) {
    return post(root + "/authserver/validate",
                bj::serialize(bj::object{{"accessToken", token}, {"clientToken", clientToken}}))
        .Status;
  }
  int join(const std::string& root, const std::string& token, const std::string& serverID,
           const std::string& headers = {}) {
    return post(root + "/sessionserver/session/minecraft/join",
                bj::serialize(bj::object{{"accessToken", token},
                                         {"selectedProfile", std::string(kHex)},
                                         {"serverId", serverID}}),
                headers)
        .Status;
  }
  std::int64_t tokensOf(std::int64_t user) {
    return std::stoll(db().Value("SELECT count(*) FROM access_tokens WHERE user_id = $1",
                                 {std::to_string(user)}));
  }

  std::int64_t steve_ = 0, alex_ = 0;
  std::optional<Stack> stack_;
};

TEST_F(Session, ApiRootDescribesTheServerAndItsKey) {
  for (std::string path : {"/api/yggdrasil", "/api/yggdrasil/"}) {
    auto r = get(path);
    EXPECT_EQ(r.Status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = bj::parse(r.Body);
    EXPECT_EQ(bj::serialize(v.at("meta").at("links")),
              R"({"homepage":"http://textures.example:8443/"})");
    EXPECT_EQ(v.at("meta").at("serverName").as_string(), "textures.example");
    EXPECT_EQ(v.at("meta").at("implementationName").as_string(), "platform-backend");
    EXPECT_FALSE(v.at("meta").at("implementationVersion").as_string().empty());
    EXPECT_EQ(v.at("meta").at("feature.non_email_login"), bj::value(true));
    EXPECT_EQ(bj::serialize(v.at("skinDomains")), R"(["textures.example"])");
    // The PEM that openssl writes for the key's public half.
    EXPECT_EQ(v.at("signaturePublickey").as_string(), readFile(keys().Public));
  }
  // Nothing else lives under the root but the game routes.
  EXPECT_EQ(get("/api/yggdrasil/nothing").Status, 404);
  EXPECT_EQ(post("/api/yggdrasil", "{}").Status, 405);

  stack_.emplace(db().Url(), keys().Pkcs8, "[::1]:8000", "Our Server");
  auto v = bj::parse(get("/api/yggdrasil").Body);
  EXPECT_EQ(v.at("meta").at("serverName").as_string(), "Our Server");
  EXPECT_EQ(bj::serialize(v.at("skinDomains")), R"(["[::1]"])");
  EXPECT_EQ(v.at("meta").at("links").at("homepage").as_string(), "http://[::1]:8000/");
}

TEST_F(Session, TokenLifecycleAtBothRoots) {
  for (const auto& root : kRoots) {
    SCOPED_TRACE(root);
    std::string first = login(root, "Steve_01");
    EXPECT_EQ(validate(root, first), 204);
    EXPECT_EQ(validate(root, first, "launcher"), 204);
    EXPECT_EQ(validate(root, first, "another launcher"), 403);

    auto r = post(root + "/authserver/refresh",
                  bj::serialize(bj::object{{"accessToken", first}, {"clientToken", "launcher"}}));
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = bj::parse(r.Body).as_object();
    std::string second(v.at("accessToken").as_string());
    EXPECT_EQ(second.size(), 36u);
    EXPECT_NE(second, first);
    EXPECT_EQ(v.at("clientToken").as_string(), "launcher");
    EXPECT_EQ(bj::serialize(v.at("selectedProfile")),
              R"({"id":")" + std::string(kHex) + R"(","name":"Steve_01"})");
    EXPECT_FALSE(v.contains("user"));

    // The old token is refused everywhere, the new one works.
    EXPECT_EQ(validate(root, first), 403);
    EXPECT_EQ(join(root, first, "server"), 403);
    auto again =
        post(root + "/authserver/refresh", bj::serialize(bj::object{{"accessToken", first}}));
    EXPECT_EQ(again.Status, 403);
    EXPECT_EQ(again.Body, kTokenRefusal);
    EXPECT_EQ(join(root, second, "server"), 204);

    EXPECT_EQ(post(root + "/authserver/invalidate",
                   bj::serialize(bj::object{{"accessToken", second}, {"clientToken", "launcher"}}))
                  .Status,
              204);
    EXPECT_EQ(validate(root, second), 403);
    EXPECT_EQ(join(root, second, "server"), 403);
    // Invalidating what no longer exists is no error.
    EXPECT_EQ(post(root + "/authserver/invalidate",
                   bj::serialize(bj::object{{"accessToken", second}, {"clientToken", "x"}}))
                  .Status,
              204);
  }
  EXPECT_EQ(tokensOf(steve_), 0);
}

TEST_F(Session, RefreshGivesTheUserOnlyWhenAskedAndKeepsAMismatchedTokenValid) {
  std::string token = login("", "Steve_01");
  auto mismatch = post("/authserver/refresh",
                       bj::serialize(bj::object{{"accessToken", token}, {"clientToken", "other"}}));
  EXPECT_EQ(mismatch.Status, 403);
  EXPECT_EQ(mismatch.Body, kTokenRefusal);
  EXPECT_EQ(validate("", token), 204);

  auto r = post("/authserver/refresh",
                bj::serialize(bj::object{{"accessToken", token}, {"requestUser", true}}));
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto v = bj::parse(r.Body).as_object();
  EXPECT_EQ(bj::serialize(v.at("user")),
            R"({"id":")" + std::string(kUuid) + R"(","properties":[]})");
  // Keys in the order the protocol's answers have them.
  EXPECT_EQ(r.Body.find(R"({"accessToken":")"), 0u) << r.Body;
  EXPECT_LT(r.Body.find("\"selectedProfile\""), r.Body.find("\"user\""));
}

TEST_F(Session, MalformedBodiesAndTokensOfEveryShape) {
  std::string token = login("", "Steve_01");
  struct Case {
    std::string Route, Body;
    int Status;
  };
  std::string huge(200000, 'a');
  for (const Case& c : std::vector<Case>{
           {"validate", "", 400},
           {"validate", "not json", 400},
           {"validate", R"({"accessToken":12})", 400},
           {"validate", R"({"accessToken":"x","clientToken":["a"]})", 400},
           {"validate", "{}", 403},
           {"validate", "null", 403},
           {"validate", R"({"accessToken":"\u0000"})", 403},
           {"validate", R"({"accessToken":")" + token + R"(","clientToken":"\u0000"})", 403},
           {"validate", R"({"accessToken":")" + huge + R"("})", 403},
           {"validate", R"({"accessToken":")" + token + R"(x"})", 403},
           {"refresh", R"({"accessToken":"\u0000"})", 403},
           {"refresh", R"({"accessToken":")" + token + R"(","requestUser":"yes"})", 400},
           {"refresh", R"({"accessToken":")" + huge + R"("})", 403},
           {"refresh", "[]", 400},
           {"invalidate", R"({"accessToken":"\u0000"})", 204},
           {"invalidate", R"({"accessToken":")" + huge + R"("})", 204},
           {"invalidate", "{", 400},
           {"signout", R"({"username":"Steve_01\u0000","password":"x"})", 403},
           {"signout", R"({"username":"Steve_01","password":7})", 400},
       }) {
    auto r = post("/authserver/" + c.Route, c.Body);
    EXPECT_EQ(r.Status, c.Status) << c.Route << " " << c.Body.substr(0, 80) << ": " << r.Body;
    if (c.Status == 400) {
      EXPECT_EQ(r.Body, "Invalid request body\n");
    }
    if (c.Status == 403 && c.Route != "signout") {
      EXPECT_EQ(r.Body, kTokenRefusal);
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
    if (c.Status == 204) {
      EXPECT_EQ(r.Body, "");
    }
  }
  // None of that touched the token.
  EXPECT_EQ(validate("", token, "launcher"), 204);
  EXPECT_EQ(tokensOf(steve_), 1);
}

TEST_F(Session, SignoutEndsEveryTokenOfThePlayerOnly) {
  std::string a = login("", "Steve_01"), b = login("/api/yggdrasil", "Steve_01", "other");
  std::string alex = login("", "Alex");
  for (auto [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"Steve_01", "wrong"},
           {"steve@example.com", std::string(accountstest::kPassword)},
           {"steve_01", std::string(accountstest::kPassword)},
           {"Nobody", "x"}}) {
    auto r = post("/authserver/signout",
                  bj::serialize(bj::object{{"username", user}, {"password", password}}));
    EXPECT_EQ(r.Status, 403) << user;
    EXPECT_EQ(r.Body, kLoginRefusal);
  }
  EXPECT_EQ(tokensOf(steve_), 2);
  auto r = post("/api/yggdrasil/authserver/signout",
                bj::serialize(bj::object{{"username", "Steve_01"},
                                         {"password", std::string(accountstest::kPassword)}}));
  EXPECT_EQ(r.Status, 204);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(validate("", a), 403);
  EXPECT_EQ(validate("", b), 403);
  EXPECT_EQ(validate("", alex), 204);
  EXPECT_EQ(tokensOf(steve_), 0);
}

// Many refreshes of one token at once, and refreshes racing invalidations: exactly one refresh
// succeeds, and what is stored afterwards agrees with the answers.
TEST_F(Session, ConcurrentRefreshesAndInvalidations) {
  for (int round = 0; round < 5; ++round) {
    std::string token = login("", "Steve_01");
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<httptest::Response> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Odd rounds race refreshes against an invalidation of the same token.
        if (round % 2 == 1 && i == 0)
          answers[i] =
              post("/authserver/invalidate", bj::serialize(bj::object{{"accessToken", token}}));
        else
          answers[i] =
              post("/authserver/refresh", bj::serialize(bj::object{{"accessToken", token}}));
      });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> fresh;
    for (int i = 0; i < kThreads; ++i) {
      if (round % 2 == 1 && i == 0) {
        EXPECT_EQ(answers[i].Status, 204);
        continue;
      }
      EXPECT_TRUE(answers[i].Status == 200 || answers[i].Status == 403) << answers[i].Body;
      if (answers[i].Status == 200)
        fresh.emplace_back(bj::parse(answers[i].Body).at("accessToken").as_string());
    }
    EXPECT_LE(fresh.size(), 1u);
    if (round % 2 == 0) {
      EXPECT_EQ(fresh.size(), 1u);
    }
    EXPECT_EQ(validate("", token), 403);
    for (const auto& t : fresh) EXPECT_EQ(validate("", t), 204);
    EXPECT_EQ(tokensOf(steve_), static_cast<std::int64_t>(fresh.size()));
    db().Exec("DELETE FROM access_tokens");
  }
}

TEST_F(Session, HasJoinedAnswersTheSignedProfileOfARecentJoin) {
  db().Exec("UPDATE profiles SET skin_hash = $1 WHERE user_id = $2",
            {std::string(40, 'a'), std::to_string(steve_)});
  for (const auto& root : kRoots) {
    SCOPED_TRACE(root);
    std::string token = login(root, "Steve_01");
    ASSERT_EQ(join(root, token, "-5b3c9a7e2f"), 204);
    auto r = get(
        root + "/sessionserver/session/minecraft/hasJoined?username=Steve_01&serverId=-5b3c9a7e2f");
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = bj::parse(r.Body).as_object();
    EXPECT_EQ(v.at("id").as_string(), kHex);
    EXPECT_EQ(v.at("name").as_string(), "Steve_01");
    const auto& prop = v.at("properties").as_array().at(0).as_object();
    EXPECT_EQ(prop.at("name").as_string(), "textures");
    std::string value(prop.at("value").as_string());
    auto signature = crypto::Base64Decode(std::string(prop.at("signature").as_string()));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifies(keys().Public, value, *signature));
    auto doc = bj::parse(*crypto::Base64Decode(value));
    EXPECT_EQ(bj::serialize(doc.at("textures")),
              R"({"SKIN":{"url":"http://textures.example:8443/files/textures/)" +
                  std::string(40, 'a') + R"("}})");
    // The same document as the profile route's, apart from the time.
    auto profile =
        bj::parse(get("/sessionserver/session/minecraft/profile/" + std::string(kHex)).Body);
    auto profileDoc = bj::parse(*crypto::Base64Decode(
        std::string(profile.at("properties").as_array().at(0).at("value").as_string())));
    doc.as_object().erase("timestamp");
    profileDoc.as_object().erase("timestamp");
    EXPECT_EQ(doc, profileDoc);
  }
}

TEST_F(Session, HasJoinedRefusesAnythingButThatJoin) {
  std::string token = login("", "Steve_01");
  // Through a proxy on loopback the client's address is the one it passes on.
  ASSERT_EQ(join("", token, "server-1", "X-Real-IP: 203.0.113.9\r\n"), 204);
  const std::string base = "/sessionserver/session/minecraft/hasJoined?";
  struct Case {
    std::string Query;
    int Status;
  };
  for (const Case& c : std::vector<Case>{
           {"username=Steve_01&serverId=server-1", 200},
           {"serverId=server-1&username=Steve_01&ip=203.0.113.9", 200},
           {"username=Steve_01&serverId=server-1&ip=%3A%3Affff%3A203.0.113.9", 200},
           {"username=Steve_01&serverId=server-1&ip=127.0.0.1", 204},
           {"username=Steve_01&serverId=server-1&ip=", 204},
           {"username=Steve_01&serverId=server-1&ip=not-an-address", 204},
           {"username=Steve_01&serverId=server-1&ip=203.0.113.9&ip=203.0.113.9", 204},
           {"username=Steve_01&serverId=server-2", 204},
           {"username=steve_01&serverId=server-1", 204},
           {"username=Alex&serverId=server-1", 204},
           {"username=Steve_01", 204},
           {"serverId=server-1", 204},
           {"", 204},
           {"username=&serverId=server-1", 204},
           {"username=Steve_01&serverId=", 204},
           {"username=Steve_01&username=Steve_01&serverId=server-1", 204},
           {"username=Steve_01&serverId=server-1&serverId=server-1", 204},
           {"username=Steve_01%00&serverId=server-1", 204},
           {"username=Steve_01&serverId=server-1%00", 204},
           {"username=" + std::string(4000, 'x') + "&serverId=server-1", 204},
       }) {
    auto r = get(base + c.Query);
    EXPECT_EQ(r.Status, c.Status) << c.Query.substr(0, 100);
    if (c.Status == 204) {
      EXPECT_EQ(r.Body, "") << c.Query.substr(0, 100);
    }
  }

  // A second server id replaces the first; an address nginx does not vouch for is ignored.
  ASSERT_EQ(join("", token, "server-2", "X-Real-IP: not an address\r\n"), 204);
  EXPECT_EQ(get(base + "username=Steve_01&serverId=server-1").Status, 204);
  EXPECT_EQ(get(base + "username=Steve_01&serverId=server-2&ip=127.0.0.1").Status, 200);

  // A join that expired before the check is not seen, and the sweep can take it.
  db().Exec("UPDATE session_joins SET joined_at = joined_at - interval '31 seconds'");
  EXPECT_EQ(get(base + "username=Steve_01&serverId=server-2").Status, 204);
  // A join whose server id no check can ask for is answered as before, and recorded nowhere.
  ASSERT_EQ(post("/sessionserver/session/minecraft/join",
                 R"({"accessToken":")" + token + R"(","selectedProfile":")" + std::string(kHex) +
                     R"(","serverId":"a\u0000b"})")
                .Status,
            204);
  EXPECT_EQ(db().Value("SELECT server_id FROM session_joins"), "server-2");
}

TEST_F(Session, NameLookupAnswersTheNamesThatExist) {
  for (const auto& root : kRoots) {
    auto r =
        post(root + "/api/profiles/minecraft", R"(["Steve_01","Alex","Nobody","Steve_01","alex"])");
    ASSERT_EQ(r.Status, 200) << root << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = bj::parse(r.Body).as_array();
    std::vector<std::string> names;
    for (const auto& e : v) {
      names.emplace_back(e.at("name").as_string());
      EXPECT_EQ(e.as_object().size(), 2u);
      EXPECT_EQ(e.at("id").as_string().size(), 32u);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Alex", "Steve_01"}));
  }
  auto empty = post("/api/profiles/minecraft", "[]");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "[]\n");
  EXPECT_EQ(post("/api/profiles/minecraft", R"(["Nobody","\u0000"])").Body, "[]\n");

  std::string hundred = "[", tooMany = "[", aLot = "[";
  for (std::size_t i = 0; i < api::MaxLookupNames; ++i)
    hundred += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  hundred += "]";
  tooMany = hundred.substr(0, hundred.size() - 1) + ",\"Steve_01\"]";
  for (int i = 0; i < 100000; ++i) aLot += i ? ",\"a\"" : "\"a\"";
  aLot += "]";
  EXPECT_EQ(post("/api/profiles/minecraft", hundred).Status, 200);
  struct Case {
    std::string Body, Answer;
  };
  for (const Case& c : std::vector<Case>{
           {tooMany, "Too many names: at most 100\n"},
           {aLot, "Too many names: at most 100\n"},
           {"", "Invalid request body\n"},
           {"{}", "Invalid request body\n"},
           {"null", "Invalid request body\n"},
           {R"("Steve_01")", "Invalid request body\n"},
           {R"(["Steve_01",1])", "Invalid request body\n"},
           {R"([["Steve_01"]])", "Invalid request body\n"},
           {R"(["Steve_01",null])", "Invalid request body\n"},
           {"[" + std::string(2 << 20, ' ') + "]", "Invalid request body\n"},
       }) {
    auto r = post("/api/profiles/minecraft", c.Body);
    EXPECT_EQ(r.Status, 400) << c.Body.substr(0, 60);
    EXPECT_EQ(r.Body, c.Answer) << c.Body.substr(0, 60);
  }
}

}  // namespace

// The sweeper, as the App runs it in its task group: expired joins go, recent ones stay, and
// cancelling the group ends it.
TEST(JoinSweeper, RemovesExpiredJoinsUntilCancelled) {
  db().Clear();
  auto steve = db().InsertUser("Steve", "steve@example.com", "x");
  auto alex = db().InsertUser("Alex", "alex@example.com", "x");
  constexpr std::string_view insertJoin =
      "INSERT INTO session_joins (user_id, server_id, client_ip, joined_at) "
      "VALUES ($1, 'server-1', '192.0.2.7', now() - $2::interval)";
  db().Exec(std::string(insertJoin), {std::to_string(steve), "31 seconds"});
  db().Exec(std::string(insertJoin), {std::to_string(alex), "0 seconds"});

  auto key = crypto::LoadRsaPrivateKey(keys().Pkcs8.string());
  ASSERT_TRUE(key);
  boost::asio::thread_pool cpu(1), blocking(1);
  bool ended = false;
  accountstest::WithPool(db().Url(), [&](pg::Pool& pool) -> accountstest::awaitable<void> {
    database::UserRepository users(pool);
    database::SessionRepository sessions(pool);
    core::ProfileService profiles(users, std::move(*key), std::string(kDomain), {},
                                  base::Pools{cpu, blocking});
    core::LoginThrottle throttle(0);
    core::AuthService auth(users, sessions, cpu, cpu, "", throttle);
    core::SessionService service(users, sessions, profiles, auth);
    base::TaskGroup tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    tasks.Spawn(boost::asio::make_strand(ex),
                service.SweepJoins(tasks.Ctx(), std::chrono::milliseconds(5)));
    auto swept = [] { return db().Value("SELECT count(*) FROM session_joins") == "1"; };
    co_await accountstest::Eventually(std::move(swept));
    tasks.Cancel();
    ended = co_await tasks.Wait(std::chrono::steady_clock::time_point::max());
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(db().Value("SELECT user_id FROM session_joins"), std::to_string(alex));
}
