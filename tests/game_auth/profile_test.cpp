// The signed profile: key loading, the accepted UUID forms, the textures document and its
// signature, checked with the public half of the key through OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/fixture.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/rsa.h"
#include "stack.h"

namespace {

using namespace gameauthtest;
namespace json = boost::json;

accountstest::Db& db() {
  static accountstest::Db d("gameauth_profile");
  return d;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SignedProfile : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }
};

struct Property {
  std::string Json;  // the decoded value
  std::string Value;
  std::string Signature;  // raw bytes
};

// The one textures property of a 200 answer, with the answer's own shape checked.
Property textures(const httptest::Response& r, std::string_view name) {
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(!r.Body.empty() && r.Body.back() == '\n');
  auto v = json::parse(r.Body).as_object();
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.at("id").as_string(), kHex);
  EXPECT_EQ(v.at("name").as_string(), name);
  const auto& props = v.at("properties").as_array();
  EXPECT_EQ(props.size(), 1u);
  const auto& p = props.at(0).as_object();
  EXPECT_EQ(p.at("name").as_string(), "textures");
  Property out;
  out.Value = std::string(p.at("value").as_string());
  auto decoded = crypto::Base64Decode(out.Value);
  EXPECT_TRUE(decoded.has_value()) << out.Value;
  out.Json = decoded.value_or("");
  auto sig = crypto::Base64Decode(std::string(p.at("signature").as_string()));
  EXPECT_TRUE(sig.has_value());
  out.Signature = sig.value_or("");
  return out;
}

// The document with its timestamp replaced by 0, after checking that it lies in [from, to].
std::string withoutTimestamp(const std::string& doc, std::int64_t from, std::int64_t to) {
  const std::string head = "{\"timestamp\":";
  EXPECT_EQ(doc.rfind(head, 0), 0u) << doc;
  std::size_t end = doc.find(',', head.size());
  std::int64_t ts = std::stoll(doc.substr(head.size(), end - head.size()));
  EXPECT_GE(ts, from);
  EXPECT_LE(ts, to);
  return head + "0" + doc.substr(end);
}

TEST_F(SignedProfile, SkinAndCapeSignedOverTheBase64Text) {
  std::int64_t id =
      db().InsertUser("Steve_01", "steve@example.com", "x", "user", true, std::string(kUuid));
  std::string skin(40, 'a'), cape(40, 'b');
  db().Exec("UPDATE profiles SET skin_hash = $1, cape_hash = $2 WHERE user_id = $3",
            {skin, cape, std::to_string(id)});
  for (const auto& keyFile : {keys().Pkcs8, keys().Pkcs1}) {
    Stack stack(db().Url(), keyFile);
    std::int64_t before = nowMillis();
    // A query asking for an unsigned answer changes nothing.
    for (std::string query : {"", "?unsigned=true"}) {
      auto r = request(stack.Port(), "GET",
                       "/sessionserver/session/minecraft/profile/" + std::string(kHex) + query);
      Property p = textures(r, "Steve_01");
      EXPECT_EQ(withoutTimestamp(p.Json, before, nowMillis()),
                "{\"timestamp\":0,\"profileId\":\"" + std::string(kHex) +
                    "\",\"profileName\":\"Steve_01\",\"textures\":{"
                    "\"SKIN\":{\"url\":\"http://textures.example:8443/files/textures/" +
                    skin +
                    "\"},"
                    "\"CAPE\":{\"url\":\"http://textures.example:8443/files/textures/" +
                    cape + "\"}}}");
      EXPECT_EQ(p.Signature.size(), 256u);
      EXPECT_TRUE(verifies(keys().Public, p.Value, p.Signature)) << keyFile;
      EXPECT_FALSE(verifies(keys().Public, p.Json, p.Signature));
    }
  }
}

TEST_F(SignedProfile, NoTexturesIsAnEmptyObjectStillSigned) {
  std::int64_t id =
      db().InsertUser("Alex", "alex@example.com", "x", "user", true, std::string(kUuid));
  Stack stack(db().Url());
  // A NULL column and an empty text both mean no texture.
  for (std::string update :
       {"UPDATE profiles SET skin_hash = NULL, cape_hash = NULL WHERE user_id = $1",
        "UPDATE profiles SET skin_hash = '', cape_hash = '' WHERE user_id = $1"}) {
    db().Exec(update, {std::to_string(id)});
    std::int64_t before = nowMillis();
    Property p = textures(request(stack.Port(), "GET",
                                  "/sessionserver/session/minecraft/profile/" + std::string(kUuid)),
                          "Alex");
    EXPECT_EQ(withoutTimestamp(p.Json, before, nowMillis()),
              "{\"timestamp\":0,\"profileId\":\"" + std::string(kHex) +
                  "\",\"profileName\":\"Alex\",\"textures\":{}}");
    EXPECT_TRUE(verifies(keys().Public, p.Value, p.Signature));
  }
}

TEST_F(SignedProfile, DocumentEscapesMarkupAndLineSeparators) {
  std::int64_t id =
      db().InsertUser("Alex", "alex@example.com", "x", "user", true, std::string(kUuid));
  db().Exec("UPDATE profiles SET skin_hash = $1 WHERE user_id = $2", {"a<b>&c\xe2\x80\xa8"
                                                                      "d\xe2\x80\xa9",
                                                                      std::to_string(id)});
  Stack stack(db().Url(), keys().Pkcs8, "host&<x>");
  Property p = textures(
      request(stack.Port(), "GET", "/sessionserver/session/minecraft/profile/" + std::string(kHex)),
      "Alex");
  EXPECT_NE(
      p.Json.find(
          R"({"SKIN":{"url":"http://host\u0026\u003cx\u003e/files/textures/a\u003cb\u003e\u0026c\u2028d\u2029"}})"),
      std::string::npos)
      << p.Json;
  EXPECT_TRUE(verifies(keys().Public, p.Value, p.Signature));
}

TEST_F(SignedProfile, EveryAcceptedUuidFormGivesTheSameProfile) {
  db().InsertUser("Steve_01", "steve@example.com", "x", "user", true, std::string(kUuid));
  Stack stack(db().Url());
  std::string upper = std::string(kUuid);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperHex = std::string(kHex);
  for (auto& c : upperHex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string form :
       {std::string(kHex), upperHex, std::string(kUuid), upper, "%7B" + std::string(kUuid) + "%7D",
        "x" + upper + "y", "urn:uuid:" + std::string(kUuid), "URN:Uuid:" + upper}) {
    auto r = request(stack.Port(), "GET", "/sessionserver/session/minecraft/profile/" + form);
    ASSERT_EQ(r.Status, 200) << form;
    EXPECT_EQ(json::parse(r.Body).at("id").as_string(), kHex) << form;
  }
}

TEST_F(SignedProfile, MalformedUuidsAreRefused) {
  db().InsertUser("Steve_01", "steve@example.com", "x", "user", true, std::string(kUuid));
  Stack stack(db().Url());
  std::string u(kUuid), h(kHex);
  const std::vector<std::string> forms = {
      "x",
      h.substr(0, 31),                                       // 31 digits
      h + "0",                                               // 33
      h.substr(0, 31) + "g",                                 // not hexadecimal
      u.substr(0, 35),                                       // 35
      u + "0",                                               // 37
      u.substr(0, 8) + "+" + u.substr(9),                    // another separator
      h.substr(0, 9) + "-" + u.substr(9, 3) + u.substr(13),  // hyphen one place off
      "{" + u.substr(0, 8) + "0" + u.substr(9) + "}",  // 38 with a digit where a hyphen belongs
      "{" + h + "0000}",                               // 38 without hyphens
      "urn:uuid:" + h + "0000",                        // 45 without hyphens
      "urn:uuix:" + u,                                 // another prefix
      "urn%3Auuid%3A" + h,                             // prefix before the 32-digit form
      "%20" + u.substr(0, 35) + "%20",                 // the 38 form must keep the whole 36 inside
      u.substr(0, 34) + "%C3%A9",                      // a two-byte character in two digits' place
  };
  for (const auto& form : forms) {
    auto r = request(stack.Port(), "GET", "/sessionserver/session/minecraft/profile/" + form);
    EXPECT_EQ(r.Status, 400) << form;
    EXPECT_EQ(r.Body, "Invalid UUID format\n") << form;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(SignedProfile, UnknownPlayerAndPlayerWithoutProfileGet204) {
  db().InsertUser("NoProfile", "np@example.com", "x", "user", false, std::string(kUuid));
  Stack stack(db().Url());
  for (std::string form : {std::string(kHex), std::string("11111111222233334444555555555555")}) {
    auto r = request(stack.Port(), "GET", "/sessionserver/session/minecraft/profile/" + form);
    EXPECT_EQ(r.Status, 204) << form;
    EXPECT_EQ(r.Body, "");
    EXPECT_EQ(r.Count("Content-Type"), 0u);
  }
}

TEST_F(SignedProfile, DatabaseFailureIs500) {
  db().InsertUser("Steve_01", "steve@example.com", "x", "user", true, std::string(kUuid));
  Stack stack(db().Url());
  db().Exec("ALTER TABLE profiles RENAME TO profiles_away");
  auto r =
      request(stack.Port(), "GET", "/sessionserver/session/minecraft/profile/" + std::string(kHex));
  db().Exec("ALTER TABLE profiles_away RENAME TO profiles");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "Internal server error\n");
}

// Start-up refuses every key file that is not an unencrypted RSA key.
TEST(ProfileServiceKey, UnusableKeyFilesAreRefusedWithTheirReasons) {
  fs::path dir = workDir() / "badkeys";
  fs::create_directories(dir);
  writeFile(dir / "nopem.pem", "just some text\nno block here\n");
  writeFile(dir / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  // Text around the block and any label are fine.
  writeFile(
      dir / "labelled.pem", "comment line\n" + [] {
        std::string k = readFile(keys().Pkcs1);
        std::string from = "RSA PRIVATE KEY";
        for (std::size_t at; (at = k.find(from)) != std::string::npos;)
          k.replace(at, from.size(), "SIGNING KEY");
        return k;
      }() + "trailer\n");
  struct Case {
    fs::path File;
    std::string Want;  // exact text, or a prefix ending in "..."
  };
  const std::vector<Case> cases = {
      {dir / "missing.pem", "failed to read private key file: open " +
                                (dir / "missing.pem").string() + ": no such file or directory"},
      {dir, "failed to read private key file: ..."},
      {dir / "nopem.pem", "failed to parse PEM block containing the key"},
      {dir / "garbage.pem", "failed to parse private key: ..."},
      {keys().Encrypted, "failed to parse private key: ..."},
      {keys().Ec, "key is not an RSA private key"},
      {dir / "labelled.pem", ""},
      {keys().Pkcs1, ""},
      {keys().Pkcs8, ""},
  };
  for (const auto& c : cases) {
    auto s = crypto::LoadRsaPrivateKey(c.File.string());
    if (c.Want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.File << ": " << s.error().Text();
    } else if (c.Want.ends_with("...")) {
      ASSERT_FALSE(s.has_value()) << c.File;
      EXPECT_TRUE(s.error().Text().starts_with(c.Want.substr(0, c.Want.size() - 3)))
          << s.error().Text();
      if (c.Want.starts_with("failed to parse private key")) {
        EXPECT_NE(s.error().Text().find(" / "), std::string::npos) << s.error().Text();
      }
    } else {
      ASSERT_FALSE(s.has_value()) << c.File;
      EXPECT_EQ(s.error().Text(), c.Want);
    }
  }
}

}  // namespace
