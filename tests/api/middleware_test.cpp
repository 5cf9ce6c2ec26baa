/*
 * Checks the two wrappers that guard HTTP handlers: TokenCheck verifies a bearer JWT and leaves
 * its claims in the request's context, and AdminMiddleware reads those claims and admits the role
 * "admin". AdminMiddleware therefore has to run inside TokenCheck. Tokens are put together here
 * from raw header and payload texts, so that malformed ones can be made as well as good ones. Two
 * tables of cases go through the wrapped handlers by httptest::Call, and two single tests cover
 * the header's name and the choice of secret. The clock is a parameter, so results that depend on
 * time do not change from run to run.
 */
#include "api/middleware.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "http/support.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/hmac.h"
#include "lib/http/request.h"
#include "lib/http/response.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const std::string kSecret = "middleware secret";
// The tests' fixed "now": 2024-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1704067200;

// Handed to TokenCheck as its clock, which lets the cases place exp and nbf exactly one second
// before or after now.
system_clock::time_point fixedNow() { return system_clock::time_point(std::chrono::seconds(kNow)); }

// Gives base64url without padding, as JWT uses it. The case "Padded" relies on that: a 32-byte
// HMAC becomes 43 characters, so the added "=" would be correct padding and is still refused.
std::string b64(std::string_view s) { return crypto::Base64UrlEncode(s); }

// A compact token with the given header and payload texts, signed by `alg`'s HMAC (a non-HMAC
// alg gets an HS256 signature, which must not help it).
std::string token(std::string_view header, std::string_view payload,
                  const std::string& secret = kSecret, std::string_view alg = "HS256") {
  // The signature covers the encoded text with its dot, not the JSON behind it, so the input has
  // to be built before the MAC.
  std::string input = b64(header) + "." + b64(payload);
  std::string mac = alg == "HS384"   ? crypto::HmacSha384(secret, input)
                    : alg == "HS512" ? crypto::HmacSha512(secret, input)
                                     : crypto::HmacSha256(secret, input);
  return input + "." + b64(mac);
}
// Uses alg twice, as the header's text and as the choice of HMAC, so the two agree: "HS384" is
// both announced and used. Cases in which they must differ call token directly.
std::string hs(std::string_view alg, std::string_view payload) {
  return token(std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})", payload,
               kSecret, alg);
}
std::string hs256(std::string_view payload) { return hs("HS256", payload); }

// Behind the middleware: 200 with the claims as JSON.
http::Handler echoClaims() {
  return [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    // The pointer is null when no claims were stored. The text "no claims" keeps that apart from
    // an empty claims object, which prints as {}.
    const api::Claims* c = api::ClaimsFromContext(r);
    w.WriteHeader(200);
    w.Write(c ? boost::json::serialize(*c) : "no claims");
    co_return;
  };
}

// One request and the answer it must get. The fields are filled by position in the table, so their
// order matters and Secret is written out there even where it equals its default.
struct AuthCase {
  std::string Name;
  std::vector<std::string> Authorization;  // header values in order; none when empty
  // The secret TokenCheck is configured with, not the one that signed the token.
  std::string Secret = kSecret;
  int Status;
  std::string Body;  // the whole body for refusals; a claims JSON for 200
};

// Holds the thread pool for the table's cases. It is static, so it is made once and outlives the
// handlers built on it.
class TokenCheckRules : public ::testing::TestWithParam<AuthCase> {
 protected:
  static boost::asio::thread_pool& cpu() {
    static boost::asio::thread_pool pool(2);
    return pool;
  }
};

TEST_P(TokenCheckRules, Answers) {
  const AuthCase& c = GetParam();
  // The first call configures the check and returns a wrapper; the second applies that wrapper to
  // the handler behind it.
  http::Handler h = api::TokenCheck(cpu(), c.Secret, fixedNow)(echoClaims());
  http::Fields headers;
  // Inserting keeps repeated Authorization headers as separate fields, which "FirstHeaderCounts"
  // needs; replacing would leave the last value alone.
  for (const auto& v : c.Authorization) headers.insert("Authorization", v);
  auto a = httptest::Call(h, "GET", "/api/user/me", {}, headers);
  EXPECT_EQ(a.Status, c.Status);
  EXPECT_EQ(a.Body, c.Body);
  // Refusals are plain text that browsers must not reinterpret as another type. Answers with 200
  // come from echoClaims, which sets no such headers.
  if (c.Status != 200) {
    EXPECT_EQ(a.Headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(a.Headers["X-Content-Type-Options"], "nosniff");
  }
}

const std::string kRequired = "Authorization header required\n";
const std::string kFormat = "Invalid token format\n";
// One text for a bad signature, an algorithm that is not accepted, malformed parts and the time
// claims, so the client does not learn which check failed.
const std::string kInvalid = "Invalid or expired token\n";
const std::string kNoSecret = "JWT secret not configured\n";

// A payload with just an expiry. The token is valid while now < exp: kNow + 1 passes and kNow
// itself fails. A fraction is cut first, so 1704067200.9 counts as kNow and fails. An exp of 0
// counts as no expiry, while text or null is refused. For nbf, equality passes.
std::string exp(std::int64_t t) { return R"({"exp":)" + std::to_string(t) + "}"; }

// Numbers in the claims come back as doubles in exponent form: 5 as 5E0 and 1704067201 as
// 1.704067201E9. A payload of null yields empty claims, but an array is refused. In
// "StandardAlphabet" the three tildes encode to "fn5-", where standard base64 would have "fn5+",
// so the payload exercises the URL alphabet. The function at the end turns Name into the test's
// name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenCheckRules,
    ::testing::Values(
        AuthCase{"NoHeader", {}, kSecret, 401, kRequired},
        AuthCase{"NoHeaderNoSecret", {}, "", 401, kRequired},
        AuthCase{"EmptyHeader", {""}, kSecret, 401, kRequired},
        AuthCase{"LowerCaseScheme", {"bearer " + hs256("{}")}, kSecret, 401, kFormat},
        AuthCase{"BasicScheme", {"Basic dXNlcjpwYXNz"}, kSecret, 401, kFormat},
        AuthCase{"BareToken", {hs256("{}")}, kSecret, 401, kFormat},
        AuthCase{"NoBlank", {"Bearer" + hs256("{}")}, kSecret, 401, kFormat},
        AuthCase{"NoSecret", {"Bearer " + hs256("{}")}, "", 500, kNoSecret},
        AuthCase{"NoSecretJunkToken", {"Bearer x"}, "", 500, kNoSecret},
        // Header values lose surrounding blanks on the way in, so "Bearer " arrives as "Bearer".
        AuthCase{"EmptyToken", {"Bearer "}, kSecret, 401, kFormat},
        AuthCase{"TwoBlanks", {"Bearer  " + hs256("{}")}, kSecret, 401, kInvalid},
        AuthCase{"HS256",
                 {"Bearer " + hs256(R"({"user_id":5,"role":"user"})")},
                 kSecret,
                 200,
                 R"({"user_id":5E0,"role":"user"})"},
        AuthCase{"HS384", {"Bearer " + hs("HS384", R"({"a":1})")}, kSecret, 200, R"({"a":1E0})"},
        AuthCase{"HS512", {"Bearer " + hs("HS512", R"({"a":1})")}, kSecret, 200, R"({"a":1E0})"},
        AuthCase{"FirstHeaderCounts",
                 {"Bearer " + hs256(R"({"n":1})"), "Bearer " + hs256(R"({"n":2})")},
                 kSecret,
                 200,
                 R"({"n":1E0})"},
        AuthCase{"TrailingBlank", {"Bearer " + hs256("{}") + " "}, kSecret, 200, "{}"},
        AuthCase{"InnerBlank", {"Bearer " + hs256("{}") + " x"}, kSecret, 401, kInvalid},
        AuthCase{"WrongSecret",
                 {"Bearer " + token(R"({"alg":"HS256"})", "{}", "other")},
                 kSecret,
                 401,
                 kInvalid},
        AuthCase{"AlgNone",
                 {"Bearer " + b64(R"({"alg":"none"})") + "." + b64("{}") + "."},
                 kSecret,
                 401,
                 kInvalid},
        AuthCase{
            "AlgRS256", {"Bearer " + token(R"({"alg":"RS256"})", "{}")}, kSecret, 401, kInvalid},
        AuthCase{
            "AlgES256", {"Bearer " + token(R"({"alg":"ES256"})", "{}")}, kSecret, 401, kInvalid},
        AuthCase{
            "AlgUnknown", {"Bearer " + token(R"({"alg":"HS1"})", "{}")}, kSecret, 401, kInvalid},
        AuthCase{"AlgLowerCase",
                 {"Bearer " + token(R"({"alg":"hs256"})", "{}")},
                 kSecret,
                 401,
                 kInvalid},
        AuthCase{
            "AlgMissing", {"Bearer " + token(R"({"typ":"JWT"})", "{}")}, kSecret, 401, kInvalid},
        AuthCase{"AlgNotText", {"Bearer " + token(R"({"alg":256})", "{}")}, kSecret, 401, kInvalid},
        AuthCase{"TypIgnored",
                 {"Bearer " + token(R"({"alg":"HS256","typ":5})", "{}")},
                 kSecret,
                 200,
                 "{}"},
        AuthCase{
            "HeaderNotObject", {"Bearer " + token(R"("HS256")", "{}")}, kSecret, 401, kInvalid},
        AuthCase{"PayloadNull", {"Bearer " + hs256("null")}, kSecret, 200, "{}"},
        AuthCase{"PayloadArray", {"Bearer " + hs256("[1]")}, kSecret, 401, kInvalid},
        AuthCase{"PayloadNotJson", {"Bearer " + hs256("{")}, kSecret, 401, kInvalid},
        AuthCase{"Padded", {"Bearer " + hs256(R"({"ab":1})") + "="}, kSecret, 401, kInvalid},
        AuthCase{"TwoParts",
                 {"Bearer " + b64(R"({"alg":"HS256"})") + "." + b64("{}")},
                 kSecret,
                 401,
                 kInvalid},
        AuthCase{"FourParts", {"Bearer " + hs256("{}") + ".x"}, kSecret, 401, kInvalid},
        AuthCase{"StandardAlphabet",
                 {"Bearer " + hs256(R"({"k":"~~~"})")},
                 kSecret,
                 200,
                 R"({"k":"~~~"})"},
        AuthCase{"ExpInFuture",
                 {"Bearer " + hs256(exp(kNow + 1))},
                 kSecret,
                 200,
                 R"({"exp":1.704067201E9})"},
        AuthCase{"ExpNow", {"Bearer " + hs256(exp(kNow))}, kSecret, 401, kInvalid},
        AuthCase{"ExpPast", {"Bearer " + hs256(exp(kNow - 1))}, kSecret, 401, kInvalid},
        AuthCase{"ExpFractionCut",
                 {"Bearer " + hs256(R"({"exp":1704067200.9})")},
                 kSecret,
                 401,
                 kInvalid},
        AuthCase{"ExpZero", {"Bearer " + hs256(R"({"exp":0})")}, kSecret, 200, R"({"exp":0E0})"},
        AuthCase{"ExpText", {"Bearer " + hs256(R"({"exp":"1904067200"})")}, kSecret, 401, kInvalid},
        AuthCase{"ExpNull", {"Bearer " + hs256(R"({"exp":null})")}, kSecret, 401, kInvalid},
        AuthCase{"NbfFuture", {"Bearer " + hs256(R"({"nbf":1704067201})")}, kSecret, 401, kInvalid},
        AuthCase{"NbfNow",
                 {"Bearer " + hs256(R"({"nbf":1704067200})")},
                 kSecret,
                 200,
                 R"({"nbf":1.7040672E9})"},
        AuthCase{"NbfText", {"Bearer " + hs256(R"({"nbf":"0"})")}, kSecret, 401, kInvalid},
        AuthCase{"IatIgnored",
                 {"Bearer " + hs256(R"({"iat":"soon"})")},
                 kSecret,
                 200,
                 R"({"iat":"soon"})"}),
    [](const auto& info) { return info.param.Name; });

// Only the header's name may vary in case; the scheme may not, as the case "LowerCaseScheme"
// shows.
TEST(TokenCheck, HeaderNameIgnoresCase) {
  boost::asio::thread_pool cpu(1);
  http::Handler h = api::TokenCheck(cpu, kSecret, fixedNow)(echoClaims());
  http::Fields headers;
  headers.insert("aUTHORIZATION", "Bearer " + hs256(R"({"x":true})"));
  auto a = httptest::Call(h, "GET", "/", {}, headers);
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, R"({"x":true})");
}

// The check keeps the secret it was given: the handler it made outlives it, and a token signed
// with another secret, or a check without one, admits nothing.
TEST(TokenCheck, AdmitsOnlyUnderItsOwnSecret) {
  boost::asio::thread_pool cpu(1);
  http::Fields headers;
  // The same token, signed with kSecret, is sent in each round; what changes is the secret of the
  // check.
  headers.insert("Authorization", "Bearer " + hs256("{}"));
  const std::vector<std::pair<std::string, int>> cases = {
      {kSecret, 200}, {"rotated", 401}, {"", 500}};
  for (const auto& [secret, status] : cases) {
    http::Handler h = api::TokenCheck(cpu, secret, fixedNow)(echoClaims());
    EXPECT_EQ(httptest::Call(h, "GET", "/", {}, headers).Status, status) << secret;
  }
}

// One set of claims and the answer AdminMiddleware must give to it.
struct AdminCase {
  std::string Name;
  std::optional<std::string> Claims;  // none: TokenCheck did not run
  int Status;
  std::string Body;
};

class AdminMiddlewareRules : public ::testing::TestWithParam<AdminCase> {};

TEST_P(AdminMiddlewareRules, Answers) {
  const AdminCase& c = GetParam();
  boost::asio::thread_pool cpu(1);
  // The inner handler sets no status, so the 200 expected for "Admin" is the writer's default. Its
  // body shows that control got this far.
  http::Handler inner = api::AdminMiddleware(
      [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
        w.Write("admitted");
        co_return;
      });
  // Without claims the middleware runs bare. It answers 500 rather than 403, since missing claims
  // mean that the route was wired without TokenCheck, not that the user lacks a right.
  http::Handler h = c.Claims ? api::TokenCheck(cpu, kSecret, fixedNow)(inner) : inner;
  http::Fields headers;
  // The claims travel in a signed token through the real TokenCheck instead of being planted in
  // the context, so this also covers the handover between the two.
  if (c.Claims) headers.insert("Authorization", "Bearer " + hs256(*c.Claims));
  auto a = httptest::Call(h, "GET", "/api/admin/users", {}, headers);
  EXPECT_EQ(a.Status, c.Status);
  EXPECT_EQ(a.Body, c.Body);
}

const std::string kForbidden = "Forbidden: insufficient permissions\n";

// The role has to be exactly the text "admin": another case or a trailing blank is refused. A role
// of another JSON type, such as ["admin"] or true, gets the same 403 as a missing one and does not
// turn into a server error.
INSTANTIATE_TEST_SUITE_P(
    Table, AdminMiddlewareRules,
    ::testing::Values(AdminCase{"NoClaims", std::nullopt, 500,
                                "Could not get claims from context\n"},
                      AdminCase{"Admin", R"({"role":"admin","user_id":1})", 200, "admitted"},
                      AdminCase{"CapitalAdmin", R"({"role":"Admin"})", 403, kForbidden},
                      AdminCase{"AdminWithBlank", R"({"role":"admin "})", 403, kForbidden},
                      AdminCase{"User", R"({"role":"user"})", 403, kForbidden},
                      AdminCase{"NoRole", R"({"user_id":1})", 403, kForbidden},
                      AdminCase{"RoleNotText", R"({"role":["admin"]})", 403, kForbidden},
                      AdminCase{"RoleTrue", R"({"role":true})", 403, kForbidden}),
    [](const auto& info) { return info.param.Name; });

}  // namespace
