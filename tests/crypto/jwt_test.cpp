/*
 * Pins down which tokens crypto::Verify accepts, the exact text of each kind of refusal, and the
 * bytes that crypto::SignHS256 writes. The Verify tests mostly build tokens by hand from literal
 * JSON, so they can hold headers, claims and encodings that the signer would not produce. The Sign
 * tests decode the parts of a signed token and compare them as text, then feed some tokens back to
 * Verify. Time is passed in as an argument, so expiry is tested to the second, and in places to
 * the nanosecond, without waiting.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "lib/crypto/base64.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/jwt.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

const std::string kSecret = "test-secret";
// A fixed "now" lets the claim rows sit exactly on a limit, one second before it or one second
// after it.
constexpr std::int64_t kNow = 1'700'000'000;
const Clock::time_point kNowTime{std::chrono::seconds(kNow)};

std::string b64(std::string_view s) { return crypto::Base64UrlEncode(s); }

// A token from literal header and payload JSON, signed with the named HMAC over the two parts.
std::string makeToken(std::string_view header, std::string_view payload,
                      std::string_view mac = "HS256", std::string_view secret = kSecret) {
  // The MAC covers the encoded text with its dot, not the JSON. The header is not parsed here, so
  // the alg it names and the MAC really used can differ, which the rows for refused algorithms and
  // for a MAC of another hash depend on.
  std::string input = b64(header) + "." + b64(payload);
  std::string sig;
  if (mac == "HS256") sig = crypto::HmacSha256(secret, input);
  if (mac == "HS384") sig = crypto::HmacSha384(secret, input);
  if (mac == "HS512") sig = crypto::HmacSha512(secret, input);
  return input + "." + b64(sig);
}

std::string hs256(std::string_view payload) {
  return makeToken(R"({"alg":"HS256","typ":"JWT"})", payload);
}
std::string num(std::int64_t v) { return std::to_string(v); }

struct VerifyCase {
  const char* name;
  std::string token;
  const char* failure;  // nullptr: accepted; otherwise the reason text
  // Rows that leave this out are checked at kNowTime. The rows about a fractional now set it, to
  // show how parts of a second count.
  Clock::time_point now = kNowTime;
};

TEST(JwtVerify, AcceptanceRules) {
  const std::string hs256Header = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = hs256(R"({"user_id":7})");
  // Everything before the last dot, which is the exact text the signature was made over.
  const std::string goodInput = good.substr(0, good.rfind('.'));
  // Attaches a ready-made MAC to any text. The padded payload row needs it: its MAC is correct for
  // the padded text, so a wrong signature cannot be the cause of the refusal.
  auto withSig = [&](std::string_view input, const std::string& mac) {
    return std::string(input) + "." + b64(mac);
  };
  const std::string malformed = "token is malformed: ";
  // The rows fix limits as well as reasons. A token is refused from the second exp names, while
  // nbf equal to now is accepted. Fractions are cut: exp kNow.9 counts as kNow and is expired.
  // Zero means the claim is absent, or exp 0 would be long past. The truncated signature loses 3
  // of its 43 characters; the remaining 40 still decode, to 30 bytes, so the reason is the
  // signature and not the encoding. In the duplicate row the first exp is text, which would be
  // refused if it counted.
  const VerifyCase cases[] = {
      {"hs256", good, nullptr},
      {"hs384", makeToken(R"({"alg":"HS384"})", R"({"a":1})", "HS384"), nullptr},
      {"hs512", makeToken(R"({"alg":"HS512","typ":"JWT"})", R"({"a":1})", "HS512"), nullptr},
      {"typ is not looked at", makeToken(R"({"typ":"nonsense","alg":"HS256"})", "{}"), nullptr},
      {"whitespace around JSON", makeToken(" {\"alg\" : \"HS256\"}\n", " {} "), nullptr},
      {"null payload", hs256("null"), nullptr},

      {"empty token", "", "token is malformed: it must have three parts"},
      {"two parts", goodInput, "token is malformed: it must have three parts"},
      {"four parts", good + ".x", "token is malformed: it must have three parts"},
      {"padded header", b64(hs256Header) + "=." + good.substr(good.find('.') + 1),
       "token is malformed: header is not base64url"},
      {"padded payload",
       withSig(b64(hs256Header) + "." + b64("{}") + "=",
               crypto::HmacSha256(kSecret, b64(hs256Header) + "." + b64("{}") + "=")),
       "token is malformed: payload is not base64url"},
      {"padded signature", good + "=", "token is malformed: signature is not base64url"},
      {"standard alphabet",
       goodInput + "." + crypto::Base64Encode(crypto::HmacSha256(kSecret, goodInput)),
       "token is malformed: signature is not base64url"},
      {"header not JSON", makeToken("alg=HS256", "{}"),
       "token is malformed: header is not a JSON object"},
      {"header array", makeToken(R"(["HS256"])", "{}"),
       "token is malformed: header is not a JSON object"},
      {"header null", makeToken("null", "{}"), "token is malformed: header is not a JSON object"},
      {"header trailing data", makeToken(R"({"alg":"HS256"}x)", "{}"),
       "token is malformed: header is not a JSON object"},
      {"alg missing", makeToken(R"({"typ":"JWT"})", "{}"),
       "token is malformed: alg is missing or not text"},
      {"alg number", makeToken(R"({"alg":256})", "{}"),
       "token is malformed: alg is missing or not text"},
      {"alg null", makeToken(R"({"alg":null})", "{}"),
       "token is malformed: alg is missing or not text"},
      {"alg lower case", makeToken(R"({"alg":"hs256"})", "{}"), "token is malformed: unknown alg"},
      {"alg unknown", makeToken(R"({"alg":"HS1"})", "{}"), "token is malformed: unknown alg"},
      {"payload array", hs256("[1]"), "token is malformed: payload is not a JSON object"},
      {"payload text", hs256(R"("claims")"), "token is malformed: payload is not a JSON object"},
      {"payload number", hs256("7"), "token is malformed: payload is not a JSON object"},
      {"payload not JSON", hs256("{user_id:7}"),
       "token is malformed: payload is not a JSON object"},
      {"payload number out of range", hs256(R"({"x":1e400})"),
       "token is malformed: payload is not a JSON object"},

      // Known algorithms other than the three HMACs fail whatever the signature, even one made
      // with the secret as an HMAC key.
      {"none without signature", b64(R"({"alg":"none"})") + "." + b64(R"({"a":1})") + ".",
       "token signing method is not accepted"},
      {"none with HMAC", makeToken(R"({"alg":"none"})", R"({"a":1})"),
       "token signing method is not accepted"},
      {"RS256 with HMAC", makeToken(R"({"alg":"RS256"})", R"({"a":1})"),
       "token signing method is not accepted"},
      {"RS384", makeToken(R"({"alg":"RS384"})", "{}", "HS384"),
       "token signing method is not accepted"},
      {"RS512", makeToken(R"({"alg":"RS512"})", "{}", "HS512"),
       "token signing method is not accepted"},
      {"PS256", makeToken(R"({"alg":"PS256"})", "{}"), "token signing method is not accepted"},
      {"PS384", makeToken(R"({"alg":"PS384"})", "{}"), "token signing method is not accepted"},
      {"PS512", makeToken(R"({"alg":"PS512"})", "{}"), "token signing method is not accepted"},
      {"ES256", makeToken(R"({"alg":"ES256"})", "{}"), "token signing method is not accepted"},
      {"ES384", makeToken(R"({"alg":"ES384"})", "{}"), "token signing method is not accepted"},
      {"ES512", makeToken(R"({"alg":"ES512"})", "{}"), "token signing method is not accepted"},
      {"EdDSA", makeToken(R"({"alg":"EdDSA"})", "{}"), "token signing method is not accepted"},

      {"wrong secret", makeToken(hs256Header, "{}", "HS256", "other-secret"),
       "token signature is invalid"},
      {"empty secret used", makeToken(hs256Header, "{}", "HS256", ""),
       "token signature is invalid"},
      {"MAC of another hash", makeToken(hs256Header, "{}", "HS512"), "token signature is invalid"},
      {"empty signature", goodInput + ".", "token signature is invalid"},
      {"truncated signature", good.substr(0, good.size() - 3), "token signature is invalid"},
      {"payload swapped",
       b64(hs256Header) + "." + b64(R"({"user_id":8})") + good.substr(good.rfind('.')),
       "token signature is invalid"},

      {"exp in the future", hs256(R"({"exp":)" + num(kNow + 1) + "}"), nullptr},
      {"exp now", hs256(R"({"exp":)" + num(kNow) + "}"), "token is expired"},
      {"exp past", hs256(R"({"exp":)" + num(kNow - 1) + "}"), "token is expired"},
      {"exp fraction is cut", hs256(R"({"exp":)" + num(kNow) + ".9}"), "token is expired"},
      {"exp fraction ahead", hs256(R"({"exp":)" + num(kNow + 1) + ".5}"), nullptr},
      {"exp just ahead of a fractional now", hs256(R"({"exp":)" + num(kNow + 1) + "}"), nullptr,
       kNowTime + std::chrono::nanoseconds(999'999'999)},
      {"exp reached by a fractional now", hs256(R"({"exp":)" + num(kNow) + "}"), "token is expired",
       kNowTime + std::chrono::nanoseconds(1)},
      {"exp as exponent", hs256(R"({"exp":1.8e9})"), nullptr},
      {"exp huge", hs256(R"({"exp":1e300})"), nullptr},
      {"exp negative", hs256(R"({"exp":-5})"), "token is expired"},
      {"exp zero is absent", hs256(R"({"exp":0})"), nullptr},
      {"exp zero float is absent", hs256(R"({"exp":0.0})"), nullptr},
      {"exp text", hs256(R"({"exp":")" + num(kNow + 100) + "\"}"),
       "token has an invalid exp claim"},
      {"exp null", hs256(R"({"exp":null})"), "token has an invalid exp claim"},
      {"exp bool", hs256(R"({"exp":true})"), "token has an invalid exp claim"},
      {"exp object", hs256(R"({"exp":{}})"), "token has an invalid exp claim"},
      {"nbf now", hs256(R"({"nbf":)" + num(kNow) + "}"), nullptr},
      {"nbf past", hs256(R"({"nbf":)" + num(kNow - 100) + "}"), nullptr},
      {"nbf future", hs256(R"({"nbf":)" + num(kNow + 1) + "}"), "token is not valid yet"},
      {"nbf fraction is cut", hs256(R"({"nbf":)" + num(kNow) + ".9}"), nullptr},
      {"nbf zero is absent", hs256(R"({"nbf":0})"), nullptr},
      {"nbf text", hs256(R"({"nbf":"0"})"), "token has an invalid nbf claim"},
      {"nbf with exp", hs256(R"({"exp":)" + num(kNow + 10) + R"(,"nbf":)" + num(kNow - 10) + "}"),
       nullptr},
      {"iat is not looked at", hs256(R"({"iat":"soon","exp":)" + num(kNow + 10) + "}"), nullptr},
      {"iat in the future", hs256(R"({"iat":)" + num(kNow + 1000) + "}"), nullptr},
      {"claim names compare exactly", hs256(R"({"EXP":"x","Nbf":"y"})"), nullptr},
      {"last duplicate wins", hs256(R"({"exp":"x","exp":)" + num(kNow + 5) + "}"), nullptr},
  };
  for (const auto& c : cases) {
    auto r = crypto::Verify(c.token, kSecret, c.now);
    if (c.failure == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Text());
    } else {
      // Stops the test here, because the lines below read r.error(), which exists only when Verify
      // failed.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.failure) << c.name;
      // Whatever the reason text, the error must also match ErrInvalidToken, so that a caller can
      // test for one error instead of comparing texts.
      EXPECT_TRUE(base::Is(r.error(), crypto::ErrInvalidToken)) << c.name;
    }
  }
}

TEST(JwtVerify, ClaimsHoldEveryNumberAsDouble) {
  auto r =
      crypto::Verify(hs256(R"({"user_id":42,"role":"admin","big":18446744073709551615,"neg":-3,)"
                           R"("list":[1,{"n":2}],"ok":true,"none":null})"),
                     kSecret, kNowTime);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The null claim counts as an entry too; it is kept, not dropped.
  EXPECT_EQ(r->size(), 7u);
  EXPECT_TRUE(r->at("user_id").is_double());
  EXPECT_EQ(r->at("user_id").get_double(), 42.0);
  // 2^64 - 1 has no exact double. The literal on the right rounds to 2^64 in the same way as the
  // claim, so the two compare equal.
  EXPECT_EQ(r->at("big").get_double(), 18446744073709551615.0);
  EXPECT_EQ(r->at("neg").get_double(), -3.0);
  // The conversion to double must also reach numbers inside arrays and inside objects nested in
  // them.
  EXPECT_EQ(r->at("list").at(0).get_double(), 1.0);
  EXPECT_EQ(r->at("list").at(1).at("n").get_double(), 2.0);
  EXPECT_EQ(r->at("role").get_string(), "admin");
  EXPECT_TRUE(r->at("ok").get_bool());
  EXPECT_TRUE(r->at("none").is_null());

  // A payload of JSON null is accepted and gives an empty set of claims, not an error.
  auto empty = crypto::Verify(hs256("null"), kSecret, kNowTime);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(JwtVerify, SignatureCoversThePartsAsReceived) {
  // "e30" and "e31" decode to the same "{}"; the MAC is over the text, not the decoded JSON.
  ASSERT_EQ(*crypto::Base64UrlDecode("e31"), "{}");
  // Three characters carry 18 bits and two bytes need 16, so the last two bits are spare. '0'
  // stands for 110100 and '1' for 110101, which differ only in those bits.
  std::string input = b64(R"({"alg":"HS256"})") + ".e31";
  std::string token = input + "." + b64(crypto::HmacSha256(kSecret, input));
  EXPECT_TRUE(crypto::Verify(token, kSecret, kNowTime).has_value());
  // Keeps the signature made for ".e31" but swaps in the other spelling. A verifier that decoded
  // and encoded the payload again before checking would get this one wrong.
  std::string reencoded = b64(R"({"alg":"HS256"})") + ".e30" + token.substr(token.rfind('.'));
  EXPECT_EQ(crypto::Verify(reencoded, kSecret, kNowTime).error().Text(),
            "token signature is invalid");
}

TEST(JwtSign, LayoutOfTheWebAccessToken) {
  json::object claims;
  claims["user_id"] = 7;
  claims["role"] = "user";
  claims["iat"] = kNow;
  // 259200 seconds are 72 hours, the limit that the last checks of this test step up to.
  claims["exp"] = kNow + 259200;
  auto token = crypto::SignHS256(claims, kSecret);
  ASSERT_TRUE(token.has_value());
  std::size_t d1 = token->find('.'), d2 = token->rfind('.');
  // Two different positions prove that there are at least two dots, so the substr calls below cut
  // out real parts.
  ASSERT_NE(d1, d2);
  EXPECT_EQ(*crypto::Base64UrlDecode(token->substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  // The keys come out sorted, not in the order they were inserted above: user_id went in first and
  // is written last.
  EXPECT_EQ(*crypto::Base64UrlDecode(token->substr(d1 + 1, d2 - d1 - 1)),
            R"({"exp":1700259200,"iat":1700000000,"role":"user","user_id":7})");
  EXPECT_EQ(token->substr(d2 + 1), b64(crypto::HmacSha256(kSecret, token->substr(0, d2))));
  EXPECT_EQ(token->find('='), std::string::npos);

  auto back = crypto::Verify(*token, kSecret, kNowTime);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->at("exp").get_double(), 1700259200.0);
  EXPECT_EQ(back->at("user_id").get_double(), 7.0);
  // After exactly 72 hours now equals exp, which already counts as expired; one hour earlier the
  // token still passes.
  EXPECT_EQ(crypto::Verify(*token, kSecret, kNowTime + std::chrono::hours(72)).error().Text(),
            "token is expired");
  EXPECT_TRUE(crypto::Verify(*token, kSecret, kNowTime + std::chrono::hours(71)).has_value());
}

// Signs the claims and gives back the payload JSON as written. It uses EXPECT with an early return
// because the ASSERT macros need a function that returns void, and a failed token must not be
// dereferenced.
std::string payloadOf(const json::object& claims) {
  auto token = crypto::SignHS256(claims, "k");
  EXPECT_TRUE(token.has_value());
  if (!token) return {};
  std::size_t d1 = token->find('.'), d2 = token->rfind('.');
  return *crypto::Base64UrlDecode(token->substr(d1 + 1, d2 - d1 - 1));
}

TEST(JwtSign, CompactJsonForms) {
  struct Case {
    json::value value;
    const char* json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"q\"b\\n\n\r\t\x01\x1f", R"("q\"b\\n\n\r\t\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-07"},
      {0.0, "0"},
      {true, "true"},
      {nullptr, "null"},
      {json::array{1, "x", json::array{}}, R"([1,"x",[]])"},
      {json::object{{"b", 1}, {"a", json::object{{"z", 1}, {"y", 2}}}, {"B", 0}},
       R"({"B":0,"a":{"y":2,"z":1},"b":1})"},
  };
  for (const auto& c : cases) {
    json::object claims;
    // The signer takes an object, so each value is wrapped under one key and the expected text is
    // wrapped the same way.
    claims["v"] = c.value;
    EXPECT_EQ(payloadOf(claims), std::string(R"({"v":)") + c.json + "}") << c.json;
  }
  EXPECT_EQ(payloadOf(json::object{}), "{}");
}

TEST(JwtSign, RefusesNumbersJsonCannotHold) {
  // JSON has no spelling for NaN or infinity, so signing must return an error instead of a token
  // with a broken payload.
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    json::object claims;
    claims["exp"] = bad;
    EXPECT_FALSE(crypto::SignHS256(claims, kSecret).has_value());
  }
}

TEST(JwtSign, EmptySecretStillSigns) {
  auto token = crypto::SignHS256(json::object{{"a", 1}}, "");
  ASSERT_TRUE(token.has_value());
  // An empty secret is a key like the others: the token passes with the same empty secret and
  // fails with a different one.
  EXPECT_TRUE(crypto::Verify(*token, "", kNowTime).has_value());
  EXPECT_FALSE(crypto::Verify(*token, kSecret, kNowTime).has_value());
}

}  // namespace
