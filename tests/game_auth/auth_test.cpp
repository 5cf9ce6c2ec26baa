// Game login and server join over HTTP against the test database, and the JSON forms of the
// protocol records.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/auth_service.h"
#include "database/fixture.h"
#include "lib/json/json.h"
#include "models/game_auth.h"
#include "stack.h"

namespace {

using namespace gameauthtest;
namespace bj = boost::json;

// Runs game login and server join end to end: requests go over HTTP to a running stack, and the
// tests then check the answer, the rows in access_tokens and the captured log lines. Two further
// tests cover only the JSON encoding and decoding of the records. The database is created on first
// use and outlives each test, so the fixture clears it, inserts its two players and only then
// starts a new stack. Tokens come from a real login and are then spent on joins. Tests that break
// the database by renaming a table must rename it back before they end.
accountstest::Db& db() {
  static accountstest::Db d("gameauth_login");
  return d;
}

// One UUID in its two spellings, hyphenated and plain, which must be changed together. The user
// row and the log lines use the first, profile ids in requests the second.
constexpr std::string_view kOtherUuid = "9b2c4f1e-6a3d-4e8b-9c7f-0a1b2c3d4e5f";
constexpr std::string_view kOtherHex = "9b2c4f1e6a3d4e8b9c7f0a1b2c3d4e5f";

// The encoded text is compared whole, because parsing it back would hide a changed field order. An
// empty list must still appear as [].
TEST(GameRecords, AuthenticateResponseKeepsFieldOrderAndAnEmptyPropertyList) {
  models::AuthenticateResponse r;
  r.AccessToken = "tok";
  r.ClientToken = "";
  r.SelectedProfile = {"abc", "Steve"};
  r.AvailableProfiles = {r.SelectedProfile};
  r.User = models::UserProperty{"a-b-c", {}};
  EXPECT_EQ(
      json::Encode(r),
      R"({"accessToken":"tok","clientToken":"","availableProfiles":[{"id":"abc","name":"Steve"}],)"
      R"("selectedProfile":{"id":"abc","name":"Steve"},"user":{"id":"a-b-c","properties":[]}})");
  // An unset optional record drops its key altogether; it is not written as null.
  r.User.reset();
  EXPECT_EQ(json::Encode(r).find("\"user\""), std::string::npos);
  models::ProfilePropertyValue v{5, "id", "n", {}};
  EXPECT_EQ(json::Encode(v), R"({"timestamp":5,"profileId":"id","profileName":"n","textures":{}})");
  // CAPE is assigned before SKIN, yet SKIN still comes first in the text: the record sets the
  // order.
  v.Textures.CAPE = models::TextureInfo{"c", std::nullopt};
  v.Textures.SKIN = models::TextureInfo{"s", std::nullopt};
  EXPECT_EQ(json::Encode(v.Textures), R"({"SKIN":{"url":"s"},"CAPE":{"url":"c"}})");
  v.Textures.SKIN->Metadata = models::TextureMetadata{"slim"};
  EXPECT_EQ(json::Encode(v.Textures),
            R"({"SKIN":{"url":"s","metadata":{"model":"slim"}},"CAPE":{"url":"c"}})");
}

// Key case is ignored, and null is accepted for a field, for a nested record and for the whole
// body. A value of the wrong type is refused: version takes 1 but neither "1" nor 1.5.
TEST(GameRecords, RequestsDecodeByTheRequestBodyRules) {
  struct Case {
    std::string Body;
    bool Ok;
  };
  for (
      const auto& c : std::vector<Case>{
          {R"({"agent":{"name":"Minecraft","version":1},"username":"u","password":"p","clientToken":"c"})",
           true},
          {R"({"USERNAME":"u","Password":"p"})", true},
          {R"({"agent":null,"username":null})", true},
          {"null", true},
          {R"({"agent":{"name":"Minecraft","version":"1"},"username":"u"})", false},
          {R"({"agent":{"version":1.5}})", false},
          {R"({"agent":"Minecraft"})", false},
          {R"({"username":5})", false},
          {"[]", false},
      }) {
    auto r = json::DecodeFirst<models::AuthenticateRequest>(c.Body);
    EXPECT_EQ(r.has_value(), c.Ok) << c.Body;
  }
  // None of these keys has the usual letter case; the distinct values t, p and s show that each
  // one lands in its own field.
  auto j = json::DecodeFirst<models::JoinRequest>(
      R"({"accesstoken":"t","SELECTEDPROFILE":"p","serverID":"s"})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->AccessToken, "t");
  EXPECT_EQ(j->SelectedProfile, "p");
  EXPECT_EQ(j->ServerID, "s");
}

// GoogleTest builds a new fixture object for each test, so the stack is never shared, while the
// database behind db() is.
class GameLogin : public ::testing::Test {
 protected:
  // Clearing comes first because users and tokens of the previous test are still in the shared
  // database. Both players get the same password hash, so login() works for either by name alone.
  void SetUp() override {
    db().Clear();
    steve_ =
        db().InsertUser("Steve_01", "steve@example.com", std::string(accountstest::kPasswordHash),
                        "user", true, std::string(kUuid));
    alex_ = db().InsertUser("Alex", "alex@example.com", std::string(accountstest::kPasswordHash),
                            "user", true, std::string(kOtherUuid));
    stack_.emplace(db().Url());
  }

  httptest::Response post(std::string_view path, std::string_view body) {
    return request(stack_->Port(), "POST", path, body, "Content-Type: application/json\r\n");
  }
  // Sends just the keys it is given, so a test can leave a field out as well as send it empty.
  httptest::Response authenticate(const bj::object& body) {
    return post("/authserver/authenticate", bj::serialize(body));
  }
  // All three keys are always sent, even when empty; a request without serverId has to go through
  // post(). The default "abc" shows up in the log line of a successful join.
  httptest::Response join(std::string_view token, std::string_view profile,
                          std::string_view serverID = "abc") {
    return post("/sessionserver/session/minecraft/join",
                bj::serialize(bj::object{
                    {"accessToken", token}, {"selectedProfile", profile}, {"serverId", serverID}}));
  }
  // Each call adds another token row. A status other than 200 is recorded without stopping here,
  // but a body that has no accessToken then throws from parse or at and so ends the test.
  std::string login(std::string_view username) {
    auto r = authenticate({{"username", username}, {"password", accountstest::kPassword}});
    EXPECT_EQ(r.Status, 200) << r.Body;
    return std::string(bj::parse(r.Body).at("accessToken").as_string());
  }

  std::int64_t steve_ = 0, alex_ = 0;
  // Empty until SetUp has prepared the database; post() dereferences it without a check.
  std::optional<Stack> stack_;
};

// The client token holds angle brackets and a two-byte letter, to tell apart what is escaped in
// the answer from what is stored.
TEST_F(GameLogin, SuccessStoresTheTokenAndAnswersTheProfile) {
  auto r = authenticate({{"agent", {{"name", "Minecraft"}, {"version", 1}}},
                         {"username", "Steve_01"},
                         {"password", accountstest::kPassword},
                         {"clientToken", "client <token> \xc3\xa9"},
                         {"requestUser", true}});
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  std::string token(bj::parse(r.Body).at("accessToken").as_string());
  // A version-4 UUID of the RFC 4122 variant, in canonical lowercase form.
  auto parsed = base::Uuid::Parse(token);
  ASSERT_TRUE(parsed.has_value()) << token;
  // Parsing may accept other spellings, so the parsed value is printed again and must give back
  // the same text.
  EXPECT_EQ(parsed->String(), token);
  // Offset 14 is 8+1+4+1, the first digit of the third group, which holds the version.
  EXPECT_EQ(token[14], '4');
  // Offset 19 opens the fourth group. The variant fixes its top two bits to 10, which leaves 8, 9,
  // a or b.
  EXPECT_NE(std::string_view("89ab").find(token[19]), std::string_view::npos) << token;
  const std::string profile = R"({"id":")" + std::string(kHex) + R"(","name":"Steve_01"})";
  EXPECT_EQ(r.Body, R"({"accessToken":")" + token +
                        R"(","clientToken":"client \u003ctoken\u003e )"
                        "\xc3\xa9"
                        R"(","availableProfiles":[)" +
                        profile + R"(],"selectedProfile":)" + profile + R"(,"user":{"id":")" +
                        std::string(kUuid) +
                        R"(","properties":[]}})"
                        "\n");
  auto rows = db().Query("SELECT user_id, access_token, client_token FROM access_tokens");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(steve_));
  EXPECT_EQ(rows[0][1], token);
  // The row holds the bytes as the client sent them, without the JSON escapes.
  EXPECT_EQ(rows[0][2], "client <token> \xc3\xa9");
}

TEST_F(GameLogin, AbsentClientTokenAndAgentAreEmpty) {
  auto r = authenticate({{"username", "Steve_01"}, {"password", accountstest::kPassword}});
  ASSERT_EQ(r.Status, 200);
  // at() throws on a missing key, so this also proves that the answer carries clientToken although
  // the request did not.
  EXPECT_EQ(bj::parse(r.Body).at("clientToken").as_string(), "");
  EXPECT_EQ(db().Value("SELECT client_token FROM access_tokens"), "");
}

// Every case gets the same status and body, so the answer does not tell an unknown name from a
// wrong password.
TEST_F(GameLogin, WrongCredentialsGetTheLoginRefusal) {
  // A stored hash that cannot be read as bcrypt must end in the ordinary refusal and not in a 500.
  db().InsertUser("Broken", "broken@example.com", "not a bcrypt hash");
  for (const auto& [user, pass] : std::vector<std::pair<std::string, std::string>>{
           {"Steve_01", "wrong"},
           {"Steve_01", ""},
           {"Nobody", std::string(accountstest::kPassword)},
           {"steve@example.com", std::string(accountstest::kPassword)},  // never the e-mail
           {"steve_01", std::string(accountstest::kPassword)},           // exact letter case
           {"Broken", std::string(accountstest::kPassword)},
       }) {
    auto r = authenticate({{"username", user}, {"password", pass}});
    EXPECT_EQ(r.Status, 403) << user;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Body, kLoginRefusal);
  }
  EXPECT_EQ(db().Count("access_tokens"), 0);
}

// Broken JSON and well-formed JSON of the wrong shape are answered alike on both paths, in plain
// text, unlike the JSON refusals for bad credentials or tokens.
TEST_F(GameLogin, UndecodableBodiesArePlain400s) {
  const std::string login = "/authserver/authenticate",
                    join = "/sessionserver/session/minecraft/join";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {login, ""},
      {login, "not json"},
      {login, "[1]"},
      {login, R"({"username":1})"},
      {login,
       R"({"agent":{"name":"Minecraft","version":"1"},"username":"Steve_01","password":"correct horse"})"},
      {join, ""},
      {join, "{"},
      {join, R"({"serverId":1})"},
      {join, R"({"accessToken":["t"],"selectedProfile":"0f8fad5bd9cb469fa16570867728950e"})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = post(path, body);
    EXPECT_EQ(r.Status, 400) << path << " " << body;
    EXPECT_EQ(r.Body, "Invalid request body\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(db().Count("access_tokens"), 0);
}

// Each field has a cap far above what launchers send; beyond it, a plain 400 before anything is
// looked up (nor counted as a failed login). Bytes count, not characters.
TEST_F(GameLogin, OverlongFieldsArePlain400s) {
  // One value exactly at the cap and one a single byte beyond it, to pin both sides of the limit.
  const std::string cap(core::MaxGameLoginFieldBytes, 'c');
  const std::string over = cap + "c";
  // 129 letters make 258 bytes: over the cap of 256 when bytes are counted, but well under it if
  // characters were.
  std::string accented;  // 129 two-byte letters
  for (int i = 0; i < 129; ++i) accented += "\xc3\xa9";
  const std::string pw(accountstest::kPassword);
  // The number 256 is spelled out in these texts, so changing the constant means changing them
  // too.
  const std::string longName = "username is too long (at most 256 bytes)\n";
  const std::string longPassword = "password is too long (at most 256 bytes)\n";
  const std::string longToken = "clientToken is too long (at most 256 bytes)\n";
  struct Case {
    std::string Username, Password, ClientToken;
    int Status;
    std::string Body;
  } cases[] = {
      {over, pw, "", 400, longName},
      {"Steve_01", over, "", 400, longPassword},
      {"Steve_01", accented, "", 400, longPassword},
      {"Steve_01", pw, over, 400, longToken},
      {over, over, over, 400, longName},  // the first check decides
      {cap, pw, "", 403, kLoginRefusal},  // at the cap: no such user
      {"Steve_01", cap, "", 403, kLoginRefusal},
      {"Steve_01", pw, cap, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = authenticate(
        {{"username", c.Username}, {"password", c.Password}, {"clientToken", c.ClientToken}});
    EXPECT_EQ(r.Status, c.Status) << c.Username.size() << " " << c.Password.size() << " "
                                  << c.ClientToken.size();
    // A successful body holds a fresh token and cannot be listed in the table; the database checks
    // after the loop cover that row.
    if (c.Status == 200) continue;
    EXPECT_EQ(r.Body, c.Body);
    EXPECT_EQ(r.Header("Content-Type"),
              c.Status == 400 ? "text/plain; charset=utf-8" : "application/json");
  }
  // Only the last of the eight cases logs in, and its 256-byte client token must be stored uncut.
  EXPECT_EQ(db().Count("access_tokens"), 1);
  EXPECT_EQ(db().Value("SELECT client_token FROM access_tokens"), cap);
}

TEST_F(GameLogin, FailureToStoreTheTokenIs500AndLeavesNoToken) {
  accountstest::LogCapture log;
  // With only the token table gone, the user can still be found and the password checked, so the
  // failure falls on storing the token.
  db().Exec("ALTER TABLE access_tokens RENAME TO access_tokens_away");
  auto r = authenticate({{"username", "Steve_01"}, {"password", accountstest::kPassword}});
  // Renamed back before the checks, since Count needs the table and later tests share the
  // database.
  db().Exec("ALTER TABLE access_tokens_away RENAME TO access_tokens");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "Internal server error\n");
  EXPECT_EQ(db().Count("access_tokens"), 0);
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The client sees only the general text; the cause, with the table's name, goes to the log.
  EXPECT_TRUE(messages[0].starts_with("internal server error during authentication: "))
      << messages[0];
  EXPECT_NE(messages[0].find("access_tokens"), std::string::npos) << messages[0];
}

// A second login leaves the first token valid, and a join does not use a token up: first is used
// again after second.
TEST_F(GameLogin, EveryTokenJoinsForItsOwnPlayerOnly) {
  std::string first = login("Steve_01"), second = login("Steve_01"), alexToken = login("Alex");
  EXPECT_NE(first, second);
  accountstest::LogCapture log;
  for (const auto& token : {first, second, first}) {
    auto r = join(token, kHex, "srv-1");
    EXPECT_EQ(r.Status, 204);
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(r.Count("Content-Type"), 0u);
  }
  EXPECT_EQ(join(alexToken, kOtherHex).Status, 204);
  // Another player's token, an unknown token, and no token at all.
  for (const auto& [token, profile] : std::vector<std::pair<std::string, std::string_view>>{
           {alexToken, kHex},
           {first, kOtherHex},
           {"00000000-0000-4000-8000-000000000000", kHex},
           {"", kHex}}) {
    auto r = join(token, profile);
    EXPECT_EQ(r.Status, 403) << token;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Body, kTokenRefusal);
  }
  auto messages = log.Messages();
  // Three joins by Steve_01 and one by Alex; the four refusals add no line.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0],
            "User " + std::string(kUuid) + " successfully joined server with serverId srv-1");
  EXPECT_EQ(messages[3],
            "User " + std::string(kOtherUuid) + " successfully joined server with serverId abc");
}

TEST_F(GameLogin, JoinProfileForms) {
  std::string token = login("Steve_01");
  std::string upper(kHex);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  accountstest::LogCapture log;

  auto r = join(token, upper, "");
  EXPECT_EQ(r.Status, 204);
  // Posted directly because join() always sends a serverId; a missing one must act like the empty
  // one above.
  r = post("/sessionserver/session/minecraft/join",
           bj::serialize(bj::object{{"accessToken", token}, {"selectedProfile", kHex}}));
  EXPECT_EQ(r.Status, 204);

  struct Case {
    std::string Profile;
    std::string Log;
  };
  // Two different log texts show which check refused the profile. Length is tested first and
  // counts bytes: anything but 32 gives the length text, and 32 bytes that are not all hex digits
  // give the parse text. The last case is 30 digits plus a two-byte letter, so 32 bytes but 31
  // characters.
  const std::string parse =
      "internal server error during join: failed to parse profile UUID: invalid UUID format";
  const std::string length = "internal server error during join: invalid profile UUID format";
  const std::vector<Case> refused = {
      {std::string(kUuid), length},  // the hyphenated form is not taken
      {"", length},
      {std::string(kHex).substr(0, 31), length},
      {std::string(kHex) + "0", length},
      {std::string(kHex).substr(0, 31) + "z", parse},
      {std::string(kUuid).substr(0, 32), parse},  // 32 bytes, hyphens among them
      {std::string(kHex).substr(0, 30) + "\xc3\xa9", parse},
  };
  for (const auto& c : refused) {
    r = join(token, c.Profile);
    EXPECT_EQ(r.Status, 500) << c.Profile;
    EXPECT_EQ(r.Body, "Internal server error\n");
  }
  auto messages = log.Messages();
  // The two accepted joins come first, then one line for each refusal in table order, which the
  // index 2 + i below relies on.
  ASSERT_EQ(messages.size(), 2 + refused.size());
  // The log shows the canonical lowercase form; an empty server id leaves the line ending in a
  // blank.
  EXPECT_EQ(messages[0],
            "User " + std::string(kUuid) + " successfully joined server with serverId ");
  EXPECT_EQ(messages[1], messages[0]);
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(messages[2 + i], refused[i].Log) << i;
}

TEST_F(GameLogin, DatabaseFailureDuringJoinIs500) {
  // The login has to come before the rename, as it stores its token in that table.
  std::string token = login("Steve_01");
  accountstest::LogCapture log;
  db().Exec("ALTER TABLE access_tokens RENAME TO access_tokens_away");
  auto r = join(token, kHex);
  db().Exec("ALTER TABLE access_tokens_away RENAME TO access_tokens");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "Internal server error\n");
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("internal server error during join: ")) << messages[0];
  // The same token works once the table is back, so the failed join neither used it up nor left
  // the server broken.
  EXPECT_EQ(join(token, kHex).Status, 204);
}

}  // namespace
