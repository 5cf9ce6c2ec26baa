// The account endpoints against independent implementations from the npm registry
// (tests/peers): tokens that jsonwebtoken signs meet the real middleware, hashes that bcryptjs
// makes log in, and what login and registration produce verifies there.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "api/accounts_harness.h"
#include "database/fixture.h"
#include "support/node_script.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using accountstest::Db;
using accountstest::Harness;

// Ends in a two-byte UTF-8 letter, so a token verifies only if both sides take the secret as the
// same UTF-8 bytes; Node receives it through the environment.
const std::string kSecret = "peer secret \xc3\xa9";
const std::string& kModules = testsupport::kPeerModules;

// Made on the first call, which SetUp reaches only after its checks for node and the npm modules.
Db& db() {
  static Db d("accounts_peers");
  return d;
}

class AccountPeers : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT here also keeps the test body from running, so the bodies may count
  // on node, both modules and empty tables.
  void SetUp() override {
    if (!testsupport::HaveNode()) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::exists(kModules + "/jsonwebtoken") && fs::exists(kModules + "/bcryptjs"))
        << "run npm install in tests/peers";
    db().Clear();
  }
};

TEST_F(AccountPeers, JsonwebtokenTokensMeetTheMiddleware) {
  // The password hash is a dummy: this test never logs in, it only needs a row whose id the tokens
  // can name.
  std::int64_t id = db().InsertUser("Steve", "steve@example.com", "h");
  // The four tokens to be refused carry the same user and role as the good ones, so only the
  // signature, the algorithm or the expiry can be the cause. The expired one ended a second before
  // it was signed; the other three have no exp at all, which rules out expiry for them.
  json::value t = testsupport::RunNodeScript(R"(
    const jwt = require('jsonwebtoken');
    const crypto = require('crypto');
    const s = process.env.SECRET, id = Number(process.env.ID);
    const payload = {user_id: id, role: 'admin'};
    const t = {};
    for (const alg of ['HS256', 'HS384', 'HS512'])
      t[alg] = jwt.sign(payload, s, {algorithm: alg, expiresIn: '1h'});
    t.none = jwt.sign(payload, null, {algorithm: 'none'});
    const {privateKey} = crypto.generateKeyPairSync('rsa', {modulusLength: 2048});
    t.RS256 = jwt.sign(payload, privateKey, {algorithm: 'RS256'});
    t.expired = jwt.sign({...payload, exp: Math.floor(Date.now() / 1000) - 1}, s);
    t.otherSecret = jwt.sign(payload, s + 'x');
    process.stdout.write(JSON.stringify(t));
  )",
                                             {{"SECRET", kSecret}, {"ID", std::to_string(id)}});
  ASSERT_TRUE(t.is_object());
  Harness h(db().Url(), kSecret);
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    SCOPED_TRACE(alg);
    std::string token(t.at(alg).as_string());
    auto me = h.SendWithToken("GET", "/api/user/me", token);
    EXPECT_EQ(me.Status, 200);
    // The name comes from the row, so this shows that a user_id written by JavaScript reaches the
    // lookup as the right number.
    EXPECT_EQ(json::parse(me.Body).at("username"), "Steve");
    EXPECT_EQ(h.SendWithToken("GET", "/api/admin/users", token).Status, 200);
  }
  // The admin route gives the same 401 as the user route because the token check runs ahead of the
  // role check. The answer does not tell which of the four reasons applied.
  for (const char* name : {"none", "RS256", "expired", "otherSecret"}) {
    SCOPED_TRACE(name);
    for (const char* target : {"/api/user/me", "/api/admin/users"}) {
      auto r = h.SendWithToken("GET", target, std::string(t.at(name).as_string()));
      EXPECT_EQ(r.Status, 401);
      EXPECT_EQ(r.Body, "Invalid or expired token\n");
    }
  }
}

TEST_F(AccountPeers, BcryptjsHashesLogIn) {
  // One hash is stored under three prefixes: as bcryptjs writes it, and with its first four
  // characters replaced by $2b$ and $2y$. Cost 4 is the lowest bcrypt allows and keeps the
  // comparisons quick.
  json::value out = testsupport::RunNodeScript(R"(
    const bcrypt = require('bcryptjs');
    const h = bcrypt.hashSync('p\u00e4ssword \u2713', 4);
    process.stdout.write(JSON.stringify({a: h, b: '$2b$' + h.slice(4), y: '$2y$' + h.slice(4)}));
  )",
                                               {});
  ASSERT_TRUE(out.is_object());
  db().InsertUser("HashA", "a@example.com", std::string(out.at("a").as_string()));
  db().InsertUser("HashB", "b@example.com", std::string(out.at("b").as_string()));
  db().InsertUser("HashY", "y@example.com", std::string(out.at("y").as_string()));
  Harness h(db().Url(), kSecret);
  for (std::string login : {"HashA", "HashB", "HashY"}) {
    SCOPED_TRACE(login);
    // The same password as in the script, there in JavaScript escapes and here in UTF-8 bytes:
    // U+00E4 is C3 A4 and U+2713 is E2 9C 93.
    json::object right{{"login", login}, {"password", "p\xc3\xa4ssword \xe2\x9c\x93"}};
    json::object wrong{{"login", login}, {"password", "password"}};
    EXPECT_EQ(h.Send("POST", "/api/login", json::serialize(right)).Status, 200);
    EXPECT_EQ(h.Send("POST", "/api/login", json::serialize(wrong)).Status, 401);
  }
}

TEST_F(AccountPeers, RegisteredAccountsAndLoginTokensVerifyThere) {
  Harness h(db().Url(), kSecret);
  auto reg =
      h.Send("POST", "/api/register",
             R"({"username":"Peer_1","email":"peer@example.com","password":"s3cret \u00fcber"})");
  ASSERT_EQ(reg.Status, 201);
  auto login =
      h.Send("POST", "/api/login", R"({"login":"peer@example.com","password":"s3cret \u00fcber"})");
  ASSERT_EQ(login.Status, 200);
  const std::string token(json::parse(login.Body).at("token").as_string());
  // Neither query needs a WHERE: SetUp emptied the table and the registration above added its only
  // row.
  const std::string hash = db().Value("SELECT password_hash FROM users");
  const std::string id = db().Value("SELECT id FROM users");

  json::value out =
      testsupport::RunNodeScript(R"(
    const jwt = require('jsonwebtoken');
    const bcrypt = require('bcryptjs');
    const {TOKEN, SECRET, HASH} = process.env;
    process.stdout.write(JSON.stringify({
      claims: jwt.verify(TOKEN, SECRET, {algorithms: ['HS256']}),
      header: jwt.decode(TOKEN, {complete: true}).header,
      match: bcrypt.compareSync('s3cret \u00fcber', HASH),
      mismatch: bcrypt.compareSync('s3cret uber', HASH),
      rounds: bcrypt.getRounds(HASH),
    }));
  )",
                                 {{"TOKEN", token}, {"SECRET", kSecret}, {"HASH", hash}});
  ASSERT_TRUE(out.is_object());
  const json::object& claims = out.at("claims").as_object();
  EXPECT_EQ(claims.size(), 4u);
  EXPECT_EQ(claims.at("user_id"), std::stoll(id));
  EXPECT_EQ(claims.at("role"), "user");
  // 72 hours are 72 * 3600 = 259200 seconds, and one second less also passes.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64() >= 259199, true);
  EXPECT_EQ(out.at("header"), (json::value(json::object{{"alg", "HS256"}, {"typ", "JWT"}})));
  EXPECT_EQ(out.at("match"), true);
  EXPECT_EQ(out.at("mismatch"), false);
  EXPECT_EQ(out.at("rounds"), 12);
}

}  // namespace
