// JSON forms of the shared account and server records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/json/json.h"
#include "models/game_server.h"
#include "models/user.h"

namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only text that is a valid UUID.
base::Uuid uuid(std::string_view text) { return *base::Uuid::Parse(text); }

// The last member is the offset from UTC in seconds; 0 is written as Z.
base::Timestamp utc(std::int64_t unixSeconds, std::int32_t nanos = 0) {
  return base::Timestamp{unixSeconds, nanos, 0};
}

// The whole text is compared, which pins member order as well as format. The UUID goes in with
// capitals and comes out in lower case, half a second loses its trailing zeros and becomes .5, and
// an offset of 7200 seconds moves 22:13:20 to 00:13:20 on the next day with +02:00.
TEST(UserJson, SixMembersWithoutIdAndHash) {
  models::User u;
  u.ID = 7;
  u.UUID = uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
  u.Username = "Steve_01";
  u.Email = "steve@example.com";
  u.PasswordHash = "$2a$12$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  u.Role = "user";
  u.CreatedAt = utc(1700000000, 500'000'000);
  u.UpdatedAt = base::Timestamp{1700000000, 123456789, 2 * 3600};
  EXPECT_EQ(json::Encode(u),
            R"({"uuid":"0f8fad5b-d9cb-469f-a165-70867728950e","username":"Steve_01",)"
            R"("email":"steve@example.com","role":"user","created_at":"2023-11-14T22:13:20.5Z",)"
            R"("updated_at":"2023-11-15T00:13:20.123456789+02:00"})");
}

// A default timestamp is written as year 1, unlike utc(0), which is written as 1970. Empty strings
// stay in the output here.
TEST(UserJson, EmptyUserHasZeroValues) {
  EXPECT_EQ(
      json::Encode(models::User{}),
      R"({"uuid":"00000000-0000-0000-0000-000000000000","username":"","email":"",)"
      R"("role":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(UserJson, ListsAndAbsentLists) {
  models::User a;
  a.Username = "a<b>&";
  std::string one = json::EncodeList(std::vector<models::User>{a}, json::NullWhenEmpty);
  EXPECT_EQ(one.front(), '[');
  EXPECT_NE(one.find(R"("username":"a\u003cb\u003e\u0026")"), std::string::npos) << one;
  EXPECT_EQ(json::EncodeList(std::vector<models::User>{}, json::NullWhenEmpty), "null");
}

// Keys match without regard to letter case, so USERNAME fills Username. ID and PasswordHash are
// skipped without an error, which keeps input from setting them.
TEST(UserJson, DecodingIgnoresNeverWrittenFields) {
  auto u = json::DecodeWhole<models::User>(
      R"({"ID":5,"PasswordHash":"x","USERNAME":"Alex","uuid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->ID, 0);
  EXPECT_EQ(u->PasswordHash, "");
  EXPECT_EQ(u->Username, "Alex");
  EXPECT_EQ(u->UUID, uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

// Each hash is left out on its own, and clearing one removes its member again. ID and UserID are
// set but don't appear.
TEST(ProfileJson, HashesLeftOutWhenEmpty) {
  models::Profile p;
  p.ID = 3;
  p.UserID = 9;
  p.CreatedAt = utc(0);
  p.UpdatedAt = utc(43200);
  EXPECT_EQ(json::Encode(p),
            R"({"created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T12:00:00Z"})");
  p.SkinHash = "aa";
  EXPECT_EQ(json::Encode(p), R"({"skin_hash":"aa","created_at":"1970-01-01T00:00:00Z",)"
                             R"("updated_at":"1970-01-01T12:00:00Z"})");
  p.SkinHash.clear();
  p.CapeHash = "cc";
  EXPECT_EQ(json::Encode(p), R"({"cape_hash":"cc","created_at":"1970-01-01T00:00:00Z",)"
                             R"("updated_at":"1970-01-01T12:00:00Z"})");
}

// Unset optional members are written as null here, where Profile leaves its empty hashes out.
TEST(GameServerJson, NeverPolledServerHasNulls) {
  models::GameServer s;
  s.ID = 1;
  s.Name = "Lobby";
  s.Address = "mc.example.com:25565";
  s.IsEnabled = true;
  EXPECT_EQ(json::Encode(s),
            R"({"id":1,"name":"Lobby","address":"mc.example.com:25565","is_enabled":true,)"
            R"("last_polled_at":null,"motd":null,"player_count":null,"max_players":null,)"
            R"("version_name":null,"ping_proxy_server":null})");
}

// An empty Motd and a PlayerCount of 0 are set values and must not turn into null. The raw status
// document is held in the record but kept out of the JSON.
TEST(GameServerJson, PolledServerWithoutStatusDocument) {
  models::GameServer s;
  s.ID = 2;
  s.Name = "Survival";
  s.Address = "127.0.0.1";
  s.IsEnabled = false;
  s.StatusJSON = R"({"secret":"raw"})";
  s.LastPolledAt = utc(1700000000);
  s.Motd = "";
  s.PlayerCount = 0;
  s.MaxPlayers = 20;
  s.VersionName = "1.20.1";
  s.PingBackendServer = 42;
  std::string out = json::Encode(s);
  EXPECT_EQ(out, R"({"id":2,"name":"Survival","address":"127.0.0.1","is_enabled":false,)"
                 R"("last_polled_at":"2023-11-14T22:13:20Z","motd":"","player_count":0,)"
                 R"("max_players":20,"version_name":"1.20.1","ping_proxy_server":42})");
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

}  // namespace
