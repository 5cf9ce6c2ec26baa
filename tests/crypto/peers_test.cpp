// Interop with independent implementations from the npm registry (tests/peers): jsonwebtoken
// and bcryptjs, run under node.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "lib/crypto/bcrypt.h"
#include "lib/crypto/jwt.h"
#include "support/node_script.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string& kModules = testsupport::kPeerModules;

class Peers : public ::testing::Test {
 protected:
  // Without node the tests are skipped, but with node present and the packages not installed they
  // fail, so a forgotten install does not pass unnoticed. Either way the test body does not run.
  void SetUp() override {
    if (!testsupport::HaveNode()) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::exists(kModules + "/jsonwebtoken") && fs::exists(kModules + "/bcryptjs"))
        << "run npm install in tests/peers";
  }
};

// These tests need the real time, because jsonwebtoken checks exp and nbf against the clock of its
// own process.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(Peers, JsonwebtokenVerifiesOurTokens) {
  // The last character takes two bytes in UTF-8, so both sides must key the HMAC with the same
  // bytes and not just agree on ASCII.
  const std::string secret = "shared secret \xc3\xa9";
  const std::int64_t now = unixNow();
  json::object claims{
      {"user_id", 42}, {"role", "admin <&> \xe2\x80\xa8"}, {"iat", now}, {"exp", now + 259200}};
  auto token = crypto::SignHS256(claims, secret);
  ASSERT_TRUE(token.has_value());
  json::object expiredClaims{
      {"user_id", 1}, {"role", "user"}, {"iat", now - 20}, {"exp", now - 10}};
  auto expired = crypto::SignHS256(expiredClaims, secret);
  ASSERT_TRUE(expired.has_value());

  // The values travel in environment variables instead of being pasted into the script, so they
  // need no quoting for JavaScript. The script answers with one JSON document on standard output.
  json::value out =
      testsupport::RunNodeScript(R"(
    const jwt = require('jsonwebtoken');
    const {TOKEN, EXPIRED, SECRET} = process.env;
    const out = {};
    out.claims = jwt.verify(TOKEN, SECRET, {algorithms: ['HS256']});
    out.header = jwt.decode(TOKEN, {complete: true}).header;
    const refusal = (f) => { try { f(); return 'accepted'; } catch (e) { return e.message; } };
    out.wrongSecret = refusal(() => jwt.verify(TOKEN, SECRET + 'x', {algorithms: ['HS256']}));
    out.expired = refusal(() => jwt.verify(EXPIRED, SECRET, {algorithms: ['HS256']}));
    process.stdout.write(JSON.stringify(out));
  )",
                                 {{"TOKEN", *token}, {"EXPIRED", *expired}, {"SECRET", secret}});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.at("claims"), json::value(claims));
  EXPECT_EQ(out.at("header"), (json::value(json::object{{"alg", "HS256"}, {"typ", "JWT"}})));
  EXPECT_EQ(out.at("wrongSecret"), "invalid signature");
  EXPECT_EQ(out.at("expired"), "jwt expired");
}

TEST_F(Peers, JsonwebtokenTokensPassOrFailVerifyAsTheyShould) {
  const std::string secret = "peer-secret";
  // The opposite direction: the peer signs and our Verify judges. Calls that name no algorithm get
  // HS256, the default of jsonwebtoken.
  json::value out = testsupport::RunNodeScript(R"(
    const jwt = require('jsonwebtoken');
    const crypto = require('crypto');
    const s = process.env.SECRET;
    const payload = {user_id: 42, role: 'admin', nested: {list: [1, 2.5, 'x']}};
    const t = {};
    for (const alg of ['HS256', 'HS384', 'HS512'])
      t[alg] = jwt.sign(payload, s, {algorithm: alg, expiresIn: '1h'});
    t.noExp = jwt.sign(payload, s);
    t.none = jwt.sign(payload, null, {algorithm: 'none'});
    const {privateKey} = crypto.generateKeyPairSync('rsa', {modulusLength: 2048});
    t.RS256 = jwt.sign(payload, privateKey, {algorithm: 'RS256'});
    t.expired = jwt.sign({...payload, exp: Math.floor(Date.now() / 1000) - 10}, s);
    t.notBefore = jwt.sign(payload, s, {notBefore: 3600});
    t.otherSecret = jwt.sign(payload, s + 'x');
    process.stdout.write(JSON.stringify(t));
  )",
                                               {{"SECRET", secret}});
  ASSERT_TRUE(out.is_object());
  // Taken after the script has signed, so the one-hour tokens are still valid, while notBefore
  // lies about an hour ahead and expired about ten seconds back.
  const auto now = std::chrono::system_clock::now();
  for (const char* alg : {"HS256", "HS384", "HS512", "noExp"}) {
    auto claims = crypto::Verify(out.at(alg).as_string(), secret, now);
    ASSERT_TRUE(claims.has_value()) << alg << ": " << claims.error().Text();
    EXPECT_EQ(claims->at("user_id").as_double(), 42.0) << alg;
    EXPECT_EQ(claims->at("role").as_string(), "admin") << alg;
    EXPECT_EQ(claims->at("nested").at("list").at(1).as_double(), 2.5) << alg;
    // The payload above has no iat; jsonwebtoken adds it by itself, and Verify hands it over as a
    // double like other numbers.
    EXPECT_TRUE(claims->at("iat").is_double()) << alg;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"none", "token signing method is not accepted"},
      {"RS256", "token signing method is not accepted"},
      {"expired", "token is expired"},
      {"notBefore", "token is not valid yet"},
      {"otherSecret", "token signature is invalid"},
  };
  for (const auto& [name, reason] : refused) {
    auto r = crypto::Verify(out.at(name).as_string(), secret, now);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Text(), reason) << name;
  }
}

TEST_F(Peers, BcryptjsAndWeAgreeOnHashes) {
  // 72 bytes is the longest input that bcrypt uses in full. Each password starts with a one-byte
  // character, which the wrong passwords below rely on.
  const std::string passwords[] = {
      "password123",
      std::string(72, 'p'),
      "p\xc3\xa4sswo\xcc\x88rd \xe2\x9c\x93 unicode",
      "with $ and ' and \" and \\ inside",
      "12345678",
  };
  json::array pwList, ours;
  for (const auto& p : passwords) {
    pwList.emplace_back(p);
    // Cost 4 is the lowest that bcrypt allows and keeps the many hashes here quick. The script
    // reads it back from our hashes as rounds.
    auto h = crypto::BcryptHash(p, 4);
    ASSERT_TRUE(h.has_value()) << p;
    ours.emplace_back(*h);
  }
  // Both lists are filled in the same order, so index i pairs a password with its hash. Passing
  // them as JSON arrays keeps the quotes, dollar signs and backslashes intact.
  json::value out = testsupport::RunNodeScript(
      R"(
    const bcrypt = require('bcryptjs');
    const pws = JSON.parse(process.env.PASSWORDS), ours = JSON.parse(process.env.HASHES);
    const wrong = (p) => '#' + p.slice(1);
    process.stdout.write(JSON.stringify({
      hashes: pws.map((p) => bcrypt.hashSync(p, 4)),
      oursMatch: ours.map((h, i) => bcrypt.compareSync(pws[i], h)),
      oursWrong: ours.map((h, i) => bcrypt.compareSync(wrong(pws[i]), h)),
      rounds: ours.map((h) => bcrypt.getRounds(h)),
    }));
  )",
      {{"PASSWORDS", json::serialize(pwList)}, {"HASHES", json::serialize(ours)}});
  ASSERT_TRUE(out.is_object());
  for (std::size_t i = 0; i < std::size(passwords); ++i) {
    // Each implementation checks the hashes made by the other, with the right password and with a
    // wrong one, because a comparison that accepted everything would pass the first check alone.
    EXPECT_EQ(out.at("oursMatch").at(i), true) << passwords[i];
    EXPECT_EQ(out.at("oursWrong").at(i), false) << passwords[i];
    EXPECT_EQ(out.at("rounds").at(i), 4) << passwords[i];
    std::string theirs(out.at("hashes").at(i).as_string());
    EXPECT_TRUE(crypto::IsBcryptHash(theirs)) << theirs;
    EXPECT_TRUE(crypto::BcryptCompare(theirs, passwords[i]).has_value()) << passwords[i];
    // Replaces the first byte with '#' and keeps the length, as wrong() does in the script, so
    // "password123" becomes "#assword123".
    auto wrong = crypto::BcryptCompare(theirs, "#" + passwords[i].substr(1));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(base::Is(wrong.error(), crypto::ErrHashMismatch));
  }
}

}  // namespace
