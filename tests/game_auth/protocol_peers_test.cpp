// Real clients of the game protocol from the npm registry against the service's routes on the test
// database: online-mode game servers and game clients of `minecraft-protocol` whose session calls
// go here, and the launcher library `@xmcl/user` on the API root.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

#include "database/fixture.h"
#include "stack.h"
#include "support/node_script.h"

namespace {

using namespace gameauthtest;
namespace bj = boost::json;

accountstest::Db& db() {
  static accountstest::Db d("gameauth_protocol_peers");
  return d;
}

class ProtocolPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveNode()) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::exists(testsupport::kPeerModules + "/minecraft-protocol") &&
                fs::exists(testsupport::kPeerModules + "/@xmcl/user"))
        << "run npm ci in tests/peers";
    db().Clear();
    steve_ =
        db().InsertUser("Steve_01", "steve@example.com", std::string(accountstest::kPasswordHash),
                        "user", true, std::string(kUuid));
    db().InsertUser("Alex", "alex@example.com", std::string(accountstest::kPasswordHash));
    db().Exec("UPDATE profiles SET skin_hash = $1, skin_model = 'slim' WHERE user_id = $2",
              {std::string(40, 'e'), std::to_string(steve_)});
  }
  std::int64_t steve_ = 0;
};

TEST_F(ProtocolPeers, OnlineModeServerAdmitsOnlyPlayersWhoJoinedIt) {
  Stack stack(db().Url(), keys().Pkcs8, std::string(kDomain), "Peer Test Server");
  std::string script = "require(process.env.PEER_SCRIPT)";
  bj::value out = testsupport::RunNodeScript(
      script, {{"BASE", stack.Base()},
               {"ROOT", "/api/yggdrasil"},
               {"PASS", std::string(accountstest::kPassword)},
               {"PEER_SCRIPT",
                std::string(PROJECT_SOURCE_DIR) + "/tests/game_auth/online_server_peer.js"}});
  ASSERT_TRUE(out.is_object()) << bj::serialize(out);
  EXPECT_EQ(out.at("serverName").as_string(), "Peer Test Server");

  // The player is admitted under the platform's UUID and name with the signed textures.
  EXPECT_TRUE(out.at("honest").at("played").as_bool()) << bj::serialize(out.at("honest"));
  const auto& admitted = out.at("admitted").as_array();
  ASSERT_EQ(admitted.size(), 1u) << bj::serialize(out);
  EXPECT_EQ(admitted[0].at("uuid").as_string(), kUuid);
  EXPECT_EQ(admitted[0].at("username").as_string(), "Steve_01");
  EXPECT_EQ(bj::serialize(out.at("verified")), "[true]");
  const auto& doc = out.at("textures").at(0);
  EXPECT_EQ(doc.at("profileId").as_string(), kHex);
  EXPECT_EQ(bj::serialize(doc.at("textures")), R"({"SKIN":{"url":"http://)" + std::string(kDomain) +
                                                   "/files/textures/" + std::string(40, 'e') +
                                                   R"(","metadata":{"model":"slim"}}})");

  // A stored token is validated and used; a refreshed one is no longer accepted, and the client
  // logs in again.
  EXPECT_TRUE(out.at("stored").at("played").as_bool()) << bj::serialize(out.at("stored"));
  EXPECT_EQ(out.at("refreshedStatus").as_int64(), 200);
  EXPECT_TRUE(out.at("stale").at("played").as_bool()) << bj::serialize(out.at("stale"));
  EXPECT_EQ(out.at("admittedCount").as_int64(), 3);

  // A refused join gets the client kicked, and so does a join made for another server.
  ASSERT_EQ(out.at("refusedJoin").as_array().size(), 1u);
  EXPECT_FALSE(out.at("refusedJoin").at(0).at("ok").as_bool());
  EXPECT_FALSE(out.at("refused").at("played").as_bool());
  EXPECT_EQ(out.at("refused").at("kicked"), bj::value("Failed to verify username!"))
      << bj::serialize(out.at("refused"));
  EXPECT_TRUE(out.at("wrongServerJoin").at("ok").as_bool());
  EXPECT_FALSE(out.at("wrongServer").at("played").as_bool());
  EXPECT_EQ(out.at("wrongServer").at("kicked"), bj::value("Failed to verify username!"))
      << bj::serialize(out.at("wrongServer"));
  EXPECT_EQ(out.at("secondAdmitted").as_int64(), 0);
  EXPECT_EQ(out.at("firstAdmitted").as_int64(), 3);
}

TEST_F(ProtocolPeers, LauncherLibraryOnTheApiRoot) {
  Stack stack(db().Url());
  bj::value out = testsupport::RunNodeScript(
      R"(
    const { YggdrasilThirdPartyClient } = require('@xmcl/user');
    const { BASE, PASS } = process.env;
    const failure = async (p) => {
      try { await p; return 'accepted'; } catch (e) { return { status: e.statusCode, error: e.error, message: e.errorMessage }; }
    };
    (async () => {
      const client = new YggdrasilThirdPartyClient(BASE + '/api/yggdrasil');
      const out = {};
      const auth = await client.login({ username: 'Steve_01', password: PASS, clientToken: 'xmcl', requestUser: true });
      out.auth = auth;
      out.wrongPassword = await failure(client.login({ username: 'Steve_01', password: 'nope', clientToken: 'xmcl' }));
      out.valid = await client.validate(auth.accessToken, 'xmcl');
      out.otherClient = await client.validate(auth.accessToken, 'someone else');
      const refreshed = await client.refresh({ accessToken: auth.accessToken, clientToken: 'xmcl', requestUser: true });
      out.refreshed = refreshed;
      out.oldValid = await client.validate(auth.accessToken, 'xmcl');
      out.newValid = await client.validate(refreshed.accessToken, 'xmcl');
      out.refreshOld = await failure(client.refresh({ accessToken: auth.accessToken, clientToken: 'xmcl' }));
      const profile = await client.lookup(refreshed.selectedProfile.id);
      out.profile = { id: profile.id, name: profile.name,
                      textures: JSON.parse(Buffer.from(profile.properties.textures, 'base64').toString()).textures };
      out.unknown = await failure(client.lookup('00000000000040008000000000000000'));
      const names = await fetch(BASE + '/api/yggdrasil/api/profiles/minecraft', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(['Alex', 'Steve_01', 'Nobody']) });
      out.names = (await names.json()).map((p) => p.name).sort();
      out.invalidated = await client.invalidate(refreshed.accessToken, 'xmcl');
      out.afterInvalidate = await client.validate(refreshed.accessToken, 'xmcl');
      console.log(JSON.stringify(out));
    })().catch((e) => { console.error(e); process.exit(1); });
  )",
      {{"BASE", stack.Base()}, {"PASS", std::string(accountstest::kPassword)}});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.at("auth").at("selectedProfile").at("id").as_string(), kHex);
  EXPECT_EQ(out.at("auth").at("clientToken").as_string(), "xmcl");
  EXPECT_EQ(
      bj::serialize(out.at("wrongPassword")),
      R"({"status":403,"error":"ForbiddenOperationException","message":"Invalid credentials. Invalid username or password."})");
  EXPECT_TRUE(out.at("valid").as_bool());
  EXPECT_FALSE(out.at("otherClient").as_bool());
  EXPECT_EQ(out.at("refreshed").at("clientToken").as_string(), "xmcl");
  EXPECT_EQ(out.at("refreshed").at("user").at("id").as_string(), kUuid);
  EXPECT_EQ(out.at("refreshed").at("selectedProfile").at("name").as_string(), "Steve_01");
  EXPECT_FALSE(out.at("oldValid").as_bool());
  EXPECT_TRUE(out.at("newValid").as_bool());
  EXPECT_EQ(bj::serialize(out.at("refreshOld")),
            R"({"status":403,"error":"ForbiddenOperationException","message":"Invalid token."})");
  EXPECT_EQ(out.at("profile").at("id").as_string(), kHex);
  EXPECT_EQ(out.at("profile").at("name").as_string(), "Steve_01");
  EXPECT_EQ(out.at("profile").at("textures").at("SKIN").at("metadata").at("model").as_string(),
            "slim");
  EXPECT_EQ(out.at("unknown").at("status").as_int64(), 204);
  EXPECT_EQ(bj::serialize(out.at("names")), R"(["Alex","Steve_01"])");
  EXPECT_TRUE(out.at("invalidated").as_bool());
  EXPECT_FALSE(out.at("afterInvalidate").as_bool());
}

}  // namespace
