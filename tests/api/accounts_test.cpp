// Registration, web login, the current user and role administration through the route table,
// the token middleware and a real server, over the test database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <future>
#include <string>
#include <vector>

#include "api/accounts_harness.h"
#include "core/auth_service.h"
#include "core/user_service.h"
#include "database/fixture.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/jwt.h"

namespace {

using accountstest::Db;
using accountstest::Harness;
using accountstest::LogCapture;
namespace json = boost::json;

// Shared by the harnesses and tokenWith, so that tokens made here pass the service's token check.
const std::string kSecret = "accounts test secret";

// One handle serves all tests of this file and is made on the first call. Rows therefore outlast a
// test until the next SetUp clears them.
Db& db() {
  static Db d("accounts_handlers");
  return d;
}

class Accounts : public ::testing::Test {
 protected:
  // The tests count whole tables and query without a WHERE, so rows left by an earlier test would
  // break them. GetMe also relies on ids starting at 1 again after this.
  void SetUp() override { db().Clear(); }
};

// Serializing escapes what JSON requires, so a name such as "abc\n" arrives as a valid document
// and is judged by the name rule, not by the parser. Cases that need broken JSON, odd key case or
// wrong types write their text by hand instead.
std::string registerBody(std::string_view user, std::string_view email, std::string_view password) {
  json::object o{{"username", user}, {"email", email}, {"password", password}};
  return json::serialize(o);
}
std::string loginBody(std::string_view login, std::string_view password) {
  json::object o{{"login", login}, {"password", password}};
  return json::serialize(o);
}

// The parts of a compact token, decoded.
struct TokenParts {
  std::string Header, Payload;
};
// Cuts at the two dots: for "aa.bbb.c", d1 is 2 and d2 is 6, so the payload is the 6 - 2 - 1 = 3
// characters from index 3. The signature is neither decoded nor checked. The results are
// dereferenced unchecked, so pass only a token already known to be well formed.
TokenParts decodeToken(const std::string& token) {
  auto d1 = token.find('.');
  auto d2 = token.find('.', d1 + 1);
  return {*crypto::Base64UrlDecode(token.substr(0, d1)),
          *crypto::Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1))};
}

// Signs whatever claims a test wants, including ones that login never issues, such as a text
// user_id. No exp is added; the token check admits such tokens, which is why these tests need not
// care about time.
std::string tokenWith(const json::object& claims) { return *crypto::SignHS256(claims, kSecret); }

// --- Registration ---------------------------------------------------------------------------

struct RegisterCase {
  std::string Name;
  std::string Body;
  int Status;
  // The exact body, including the line feed that ends an error text; empty for a 201.
  std::string Answer;
};

// Deriving from Accounts makes SetUp clear the tables before each row of the table below, so the
// counts in the test start from zero.
class RegisterBodies : public Accounts, public ::testing::WithParamInterface<RegisterCase> {};

const std::string kBadName = "invalid username format or length\n";
const std::string kBadEmail = "invalid email format\n";
const std::string kShort = "password is too short (minimum 8 characters)\n";
// Given when the body cannot be read as the expected object: broken JSON, an array, a wrong member
// type, or a body over the size limit. A body of null or {} does parse, and fails at the first
// field rule with kBadName instead.
const std::string kBadBody = "Invalid request body\n";
const std::string kInternal = "Internal server error\n";
const std::string kTooLong = "password is too long (maximum 72 bytes)\n";
const std::string kNul = "password must not contain a NUL character\n";

// Repeats a piece of several bytes, which std::string(n, c) cannot do: 36 times the two-byte
// letter gives 72 bytes, and the "p" added to it makes the 73 that are one too many.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The table also fixes the order of the checks. EverythingWrong breaks all three rules and is told
// about the name, so the name is judged first. OverlongWithNul has 1 + 80 = 81 bytes and a NUL and
// is told about the length, so length goes before the NUL check. The minimum counts bytes as well:
// four two-byte letters make 8 and pass, three make 6 and are refused.
TEST_P(RegisterBodies, Answer) {
  const RegisterCase& c = GetParam();
  Harness h(db().Url(), kSecret);
  auto r = h.Send("POST", "/api/register", c.Body);
  EXPECT_EQ(r.Status, c.Status);
  EXPECT_EQ(r.Body, c.Answer);
  // User and profile are created together: a success leaves one row in each table, a refusal
  // leaves none in either.
  if (c.Status == 201) {
    EXPECT_EQ(r.Count("Content-Type"), 0u);
    EXPECT_EQ(db().Count("users"), 1);
    EXPECT_EQ(db().Count("profiles"), 1);
  } else {
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(db().Count("users"), 0);
    EXPECT_EQ(db().Count("profiles"), 0);
  }
}

// Few successes: each one pays for a cost-12 hash.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterBodies,
    ::testing::Values(
        RegisterCase{"ThreeLetters", registerBody("abc", "a@b.cd", "12345678"), 201, ""},
        RegisterCase{"SixteenMixed",
                     registerBody("Abc_123_xyz_4567", "first.last+tag@mail.example.co",
                                  "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
                     201, ""},
        RegisterCase{"KeysIgnoreCase",
                     R"({"USERNAME":"Steve","Email":"s@example.com","passWORD":"12345678","x":1})",
                     201, ""},
        RegisterCase{"SeventyTwoBytes",
                     registerBody("Longpass", "l@example.com", std::string(72, 'p')), 201, ""},
        RegisterCase{"TwoLetters", registerBody("ab", "a@b.cd", "12345678"), 400, kBadName},
        RegisterCase{"SeventeenLetters", registerBody(std::string(17, 'a'), "a@b.cd", "12345678"),
                     400, kBadName},
        RegisterCase{"Hyphen", registerBody("ab-c", "a@b.cd", "12345678"), 400, kBadName},
        RegisterCase{"Blank", registerBody("ab c", "a@b.cd", "12345678"), 400, kBadName},
        RegisterCase{"TrailingLineFeed", registerBody("abc\n", "a@b.cd", "12345678"), 400,
                     kBadName},
        RegisterCase{"NonAsciiLetter", registerBody("ab\xc3\xa9", "a@b.cd", "12345678"), 400,
                     kBadName},
        RegisterCase{"EverythingWrong", registerBody("a", "nope", "1"), 400, kBadName},
        RegisterCase{"OneLetterEnding", registerBody("abc", "a@b.c", "12345678"), 400, kBadEmail},
        RegisterCase{"NoDotAfterAt", registerBody("abc", "a@bcom", "12345678"), 400, kBadEmail},
        RegisterCase{"NoAt", registerBody("abc", "abc.com", "12345678"), 400, kBadEmail},
        RegisterCase{"TrailingBlank", registerBody("abc", "a@b.cd ", "12345678"), 400, kBadEmail},
        RegisterCase{"EmailLineFeed", registerBody("abc", "a@b.cd\n", "12345678"), 400, kBadEmail},
        RegisterCase{"SevenAscii", registerBody("abc", "a@b.cd", "1234567"), 400, kShort},
        RegisterCase{"ThreeTwoByteChars", registerBody("abc", "a@b.cd", "\xc3\xa9\xc3\xa9\xc3\xa9"),
                     400, kShort},
        // bcrypt reads 72 bytes at most and stops at a NUL: such passwords are refused rather
        // than hashed in part.
        RegisterCase{"SeventyThreeBytes", registerBody("abc", "a@b.cd", std::string(73, 'p')), 400,
                     kTooLong},
        // Bytes count, not characters: 36 two-byte letters and one more byte.
        RegisterCase{"SeventyThreeBytesOfLetters",
                     registerBody("abc", "a@b.cd", repeat("\xc3\xa9", 36) + "p"), 400, kTooLong},
        RegisterCase{"NulByte",
                     R"({"username":"abc","email":"a@b.cd","password":"12345678\u0000tail"})", 400,
                     kNul},
        RegisterCase{"OverlongWithNul",
                     R"({"username":"abc","email":"a@b.cd","password":"\u0000)" +
                         std::string(80, 'p') + "\"}",
                     400, kTooLong},
        RegisterCase{"NullBody", "null", 400, kBadName},
        RegisterCase{"EmptyObject", "{}", 400, kBadName},
        RegisterCase{"EmptyBody", "", 400, kBadBody},
        RegisterCase{"Malformed", R"({"username":"abc",)", 400, kBadBody},
        RegisterCase{"Array", R"(["abc"])", 400, kBadBody},
        RegisterCase{"NumberForText", R"({"username":123,"email":"a@b.cd","password":"12345678"})",
                     400, kBadBody},
        RegisterCase{"ObjectForText", R"({"password":{}})", 400, kBadBody},
        RegisterCase{"OverOneMebibyte",
                     R"({"username":"abc","email":"a@b.cd","password":")" +
                         std::string(std::size_t{1} << 20, 'p') + "\"}",
                     400, kBadBody},
        RegisterCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']'), 400,
                     kBadBody}),
    [](const auto& info) { return info.param.Name; });

TEST_F(Accounts, RegisterStoresUserAndLogs) {
  Harness h(db().Url(), kSecret);
  // Begins after the harness is up, so that the first message captured belongs to the request and
  // not to start-up.
  LogCapture log;
  auto r =
      h.Send("POST", "/api/register", registerBody("Steve", "steve@example.com", "hunter22secret"));
  ASSERT_EQ(r.Status, 201) << r.Body;
  EXPECT_EQ(r.Body, "");

  auto rows = db().Query("SELECT uuid::text, username, email, password_hash, role FROM users");
  ASSERT_EQ(rows.size(), 1u);
  const std::string uuid = *rows[0][0];
  // In the 8-4-4-4-12 text form the hyphens stand at 8, 13, 18 and 23. Index 14 therefore opens
  // the third group, which holds the version digit, and index 19 opens the fourth, whose first
  // digit is 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');                                          // version 4
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);  // RFC 4122 variant
  EXPECT_EQ(rows[0][1], "Steve");
  EXPECT_EQ(rows[0][2], "steve@example.com");
  const std::string hash = *rows[0][3];
  // A bcrypt hash has a fixed length: 7 characters of "$2a$12$", 22 of salt and 31 of digest make
  // 60.
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(hash.starts_with("$2a$12$")) << hash;
  EXPECT_TRUE(crypto::BcryptCompare(hash, "hunter22secret").has_value());
  EXPECT_EQ(rows[0][4], "user");

  auto msgs = log.Messages();
  // Only the first two records and the last are pinned below, so the transaction may log more or
  // fewer steps in between.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(
      msgs.front(),
      "[Handler] Received registration request for username: 'Steve', email: 'steve@example.com'");
  EXPECT_EQ(msgs[1], "[DB] Beginning CreateUserTx transaction");
  EXPECT_EQ(msgs.back(), "[Handler] User 'Steve' registered successfully.");
  // Searches the whole captured text rather than the messages alone, since the password could also
  // leak through another part of a record.
  EXPECT_EQ(log.Text().find("hunter22secret"), std::string::npos);
}

TEST_F(Accounts, RegisterTakenNameOrEmail) {
  db().InsertUser("Steve", "steve@example.com", std::string(accountstest::kPasswordHash));
  Harness h(db().Url(), kSecret);
  struct Case {
    std::string User, Email;
    int Status;
  } cases[] = {
      {"Steve", "new@example.com", 409},
      {"Alex", "steve@example.com", 409},
      {"steve", "other@example.com", 201},  // names compare exactly
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the last message is from this case's request.
    LogCapture log;
    auto r = h.Send("POST", "/api/register", registerBody(c.User, c.Email, "12345678"));
    EXPECT_EQ(r.Status, c.Status) << c.User;
    if (c.Status == 409) {
      EXPECT_EQ(r.Body, "user with this username or email already exists\n");
      auto msgs = log.Messages();
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(
          msgs.back(),
          "[Handler] Service returned error: user with this username or email already exists");
    }
  }
  // The inserted account and the third case's "steve" make two. The count of profiles agrees only
  // if the refused registrations left no profile behind.
  EXPECT_EQ(db().Count("users"), 2);
  EXPECT_EQ(db().Count("profiles"), 2);
}

// The log holds exactly two records, with no "[DB] Beginning CreateUserTx transaction" between
// them: an overlong password is refused before a transaction begins. The second record carries the
// service error's own text, so a new wording there changes the log as well.
TEST_F(Accounts, RegisterFailureLogsTheServiceError) {
  Harness h(db().Url(), kSecret);
  LogCapture log;
  auto r = h.Send("POST", "/api/register", registerBody("abc", "a@b.cd", std::string(73, 'p')));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "[Handler] Received registration request for username: 'abc', email: 'a@b.cd'",
                "[Handler] Service returned error: " + core::ErrPasswordTooLong.Text()}));
}

// --- Web login ------------------------------------------------------------------------------

TEST_F(Accounts, LoginByUsernameOrEmail) {
  // A role other than the usual "user", so that the checks below can tell the stored role from a
  // default, both in the answer and in the token.
  std::int64_t id = db().InsertUser("Steve", "steve@example.com",
                                    std::string(accountstest::kPasswordHash), "moderator");
  Harness h(db().Url(), kSecret);
  for (std::string login : {"Steve", "steve@example.com"}) {
    SCOPED_TRACE(login);
    auto r = h.Send("POST", "/api/login", loginBody(login, accountstest::kPassword));
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    ASSERT_TRUE(r.Body.ends_with("}\n"));
    json::object answer = json::parse(r.Body).as_object();
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.begin()->key(), "token");
    const std::string token(answer.at("token").as_string());

    // The user in its JSON form: six members, no id, no hash.
    const json::object& user = answer.at("user").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : user) keys.emplace_back(kv.key());
    // Compares a vector, so the order of the members counts as well as their names. A new member
    // of the user's JSON form must be added here and in the places that expect six members.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "username", "email", "role", "created_at",
                                              "updated_at"}));
    EXPECT_EQ(user.at("username"), "Steve");
    EXPECT_EQ(user.at("role"), "moderator");
    // No bcrypt prefix anywhere in the answer, which would also catch a hash placed outside the
    // user object.
    EXPECT_EQ(r.Body.find("$2a$"), std::string::npos);

    // The token's layout: sorted members, no blanks, integers.
    TokenParts parts = decodeToken(token);
    EXPECT_EQ(parts.Header, R"({"alg":"HS256","typ":"JWT"})");
    json::object claims = json::parse(parts.Payload).as_object();
    ASSERT_EQ(claims.size(), 4u);
    const std::int64_t exp = claims.at("exp").as_int64();
    const std::int64_t iat = claims.at("iat").as_int64();
    // 72 hours are 259200 seconds. Both times are whole seconds, and a difference one second short
    // is accepted too.
    EXPECT_TRUE(exp - iat == 259200 || exp - iat == 259199) << exp - iat;
    // Parsing alone would accept other member orders, blanks or a number written as 1.7e9. So the
    // expected text is rebuilt from the parsed numbers and compared byte for byte with what was
    // signed.
    EXPECT_EQ(parts.Payload, R"({"exp":)" + std::to_string(exp) + R"(,"iat":)" +
                                 std::to_string(iat) + R"(,"role":"moderator","user_id":)" +
                                 std::to_string(id) + "}");
    auto verified = crypto::Verify(token, kSecret, std::chrono::system_clock::now());
    EXPECT_TRUE(verified.has_value());
  }
}

struct LoginCase {
  std::string Name;
  std::string Body;
  int Status;
  std::string Answer;
};

class LoginBodies : public Accounts, public ::testing::WithParamInterface<LoginCase> {};

// Each case meets the same five rows, of which only Steve's holds a usable hash. Success is
// checked by status alone, because its body holds a new token; LoginByUsernameOrEmail covers that
// body.
TEST_P(LoginBodies, Answer) {
  db().InsertUser("Steve", "steve@example.com", std::string(accountstest::kPasswordHash));
  // Stored values that are not bcrypt hashes must never log in, whatever the password.
  db().InsertUser("Plain", "plain@example.com", "correct horse");
  // Older crypt formats, which a general crypt() routine would recognise by their shape. Login
  // must treat them as no usable hash instead of checking the password against them.
  db().InsertUser("Md5", "md5@example.com", "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/");
  db().InsertUser("Des", "des@example.com", "abJnggxhB/yWI");
  // bcrypt writes its cost with two digits, as in "$2a$04$". The one-digit form is malformed and
  // must not be read leniently as cost 4.
  db().InsertUser("ShortCost", "cost@example.com",
                  "$2a$4$spX0099nEz7ZdWlCYhaDROXAvZ4OSA9sVmsiIcMRLpq7KwCWC7CKW");
  const LoginCase& c = GetParam();
  Harness h(db().Url(), kSecret);
  LogCapture log;
  auto r = h.Send("POST", "/api/login", c.Body);
  EXPECT_EQ(r.Status, c.Status);
  // A refused login leaves no log record, unlike a refused registration or a failure of the
  // service itself, which LoginWithDatabaseDown expects to be logged.
  if (c.Status != 200) {
    EXPECT_EQ(r.Body, c.Answer);
    EXPECT_TRUE(log.Messages().empty());
  }
}

// One text for an unknown name, a wrong password and an unusable stored hash, so the answer does
// not reveal whether an account exists.
const std::string kBadLogin = "Invalid username or password\n";

INSTANTIATE_TEST_SUITE_P(
    Table, LoginBodies,
    ::testing::Values(
        LoginCase{"Right", loginBody("Steve", "correct horse"), 200, ""},
        LoginCase{"KeysIgnoreCase", R"({"LOGIN":"Steve","Password":"correct horse"})", 200, ""},
        LoginCase{"TrailingDataIgnored", loginBody("Steve", "correct horse") + "garbage", 200, ""},
        LoginCase{"WrongPassword", loginBody("Steve", "correct horsE"), 401, kBadLogin},
        LoginCase{"LongerPassword", loginBody("Steve", "correct horse!"), 401, kBadLogin},
        LoginCase{"NulInPassword", R"({"login":"Steve","password":"correct horse\u0000x"})", 401,
                  kBadLogin},
        LoginCase{"UnknownUser", loginBody("Nobody", "correct horse"), 401, kBadLogin},
        LoginCase{"CaseDiffers", loginBody("steve", "correct horse"), 401, kBadLogin},
        LoginCase{"PlainStoredPassword", loginBody("Plain", "correct horse"), 401, kBadLogin},
        LoginCase{"Md5CryptStored", loginBody("Md5", "password"), 401, kBadLogin},
        LoginCase{"DesCryptStored", loginBody("Des", "password"), 401, kBadLogin},
        LoginCase{"OneDigitCost", loginBody("ShortCost", "correct horse"), 401, kBadLogin},
        LoginCase{"NullBody", "null", 401, kBadLogin},
        LoginCase{"EmptyObject", "{}", 401, kBadLogin}, LoginCase{"EmptyBody", "", 400, kBadBody},
        LoginCase{"Malformed", "{\"login\":", 400, kBadBody},
        LoginCase{"NumberPassword", R"({"login":"Steve","password":12345678})", 400, kBadBody},
        LoginCase{"Text", R"("Steve")", 400, kBadBody},
        LoginCase{
            "OverOneMebibyte",
            R"({"login":"Steve","password":")" + std::string(std::size_t{1} << 20, 'p') + "\"}",
            400, kBadBody}),
    [](const auto& info) { return info.param.Name; });

TEST_F(Accounts, LoginWithDatabaseDown) {
  // Nothing listens on port 1.
  Harness h("postgresql://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=5", kSecret);
  LogCapture log;
  auto r = h.Send("POST", "/api/login", loginBody("Steve", "correct horse"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, kInternal);
  auto msgs = log.Messages();
  // The harness comes up without a database, since the connection is first needed by the request.
  // That one login then leaves a single record.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("internal server error during login: ")) << msgs[0];
  // The record must go on after its prefix: the cause is told in the log, while the client gets
  // only the general text of kInternal.
  EXPECT_GT(msgs[0].size(), std::string("internal server error during login: ").size());
}

// --- Login work and throttling -------------------------------------------------------------

std::string gameBody(std::string_view username, std::string_view password) {
  json::object o{{"username", username}, {"password", password}, {"clientToken", "c"}};
  return json::serialize(o);
}

// The game protocol names the account "username" where the web login has "login". A sign-out
// carries no clientToken.
std::string signoutBody(std::string_view username, std::string_view password) {
  json::object o{{"username", username}, {"password", password}};
  return json::serialize(o);
}

// The game protocol's refusal is JSON with status 403. A throttled game login gets the same body,
// and only its Retry-After header sets it apart.
const std::string kGameRefusal =
    R"({"error":"ForbiddenOperationException","errorMessage":"Invalid credentials. Invalid username or password."})"
    "\n";

// Whether the user exists or not, a refused login costs the same bcrypt work: one comparison,
// against a hash of the cost new hashes get when there is no user (or no usable hash).
TEST_F(Accounts, RefusedLoginsCostOneComparisonWhetherOrNotTheUserExists) {
  db().InsertUser("Steve", "steve@example.com", std::string(accountstest::kPasswordHash));
  db().InsertUser("Plain", "plain@example.com", "correct horse");
  // An allowance of 0 turns the throttle off. The cases below fail repeatedly for the same names
  // from one address, and a throttled login would be refused without the comparison being counted
  // here.
  Harness h(db().Url(), kSecret, nullptr, 0);
  // The dummy hash is made at the first login of the process, whoever logs in.
  ASSERT_EQ(h.Send("POST", "/api/login", loginBody("Steve", "warm up")).Status, 401);
  // A comparison takes as long as its hash's cost demands. The dummy must therefore have the cost
  // of new hashes, or an unknown name would show in the response time.
  EXPECT_EQ(crypto::BcryptCost(core::AuthService::DummyPasswordHash()), core::PasswordHashCost);

  // One byte more than the 72 that bcrypt reads. No stored hash can stand for such a password,
  // because registration refuses it.
  const std::string tooLong(73, 'p');
  struct Case {
    std::string Path, Body;
    int Status;
    std::uint64_t Comparisons;
  } cases[] = {
      {"/api/login", loginBody("Nobody", "correct horse"), 401, 1},
      {"/api/login", loginBody("nobody@example.com", "x"), 401, 1},
      {"/api/login", loginBody("Steve", "wrong"), 401, 1},
      {"/api/login", loginBody("Steve", "correct horse"), 200, 1},
      {"/api/login", loginBody("Plain", "correct horse"), 401, 1},  // no bcrypt hash stored
      // A password that no hash can cover is refused without a comparison, for anyone.
      {"/api/login", loginBody("Steve", tooLong), 401, 0},
      {"/api/login", loginBody("Nobody", tooLong), 401, 0},
      {"/authserver/authenticate", gameBody("Nobody", "correct horse"), 403, 1},
      {"/authserver/authenticate", gameBody("Steve", "wrong"), 403, 1},
      {"/authserver/authenticate", gameBody("Plain", "correct horse"), 403, 1},
      {"/authserver/authenticate", gameBody("Steve", "correct horse"), 200, 1},
      // Sign-out checks the password as game login does.
      {"/authserver/signout", signoutBody("Nobody", "correct horse"), 403, 1},
      {"/authserver/signout", signoutBody("Steve", "wrong"), 403, 1},
      {"/authserver/signout", signoutBody("Steve", "correct horse"), 204, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    // The counter runs on for the whole process, so only its growth matters. Requests go out one
    // at a time, which makes the growth this request's own; sending the cases in parallel would
    // mix them up.
    std::uint64_t before = crypto::BcryptDerivations();
    auto r = h.Send("POST", c.Path, c.Body);
    EXPECT_EQ(r.Status, c.Status) << r.Body;
    EXPECT_EQ(crypto::BcryptDerivations() - before, c.Comparisons);
  }
}

// Through the loopback peer, X-Real-IP names the client's address, as nginx sends it.
std::vector<std::string> from(std::string_view address) {
  return {"X-Real-IP: " + std::string(address)};
}

// Gives -1 when the header is missing, so that a check for at least 1 fails with a clear message
// instead of std::stoi throwing on an empty text.
int retryAfter(const httptest::Response& r) {
  std::string v(r.Header("Retry-After"));
  return v.empty() ? -1 : std::stoi(v);
}

TEST_F(Accounts, FailedLoginsAreThrottledPerAccountAndPerAddress) {
  for (std::string name : {"Steve", "Alex", "Bob"})
    db().InsertUser(name, name + "@example.com", std::string(accountstest::kPasswordHash));
  // Three failures a minute per account (one back every 20 s), and bursts of three per address.
  Harness h(db().Url(), kSecret, nullptr, 3);
  // The tests below refuse even this right password, which shows that the throttle acts before the
  // password is looked at.
  const std::string right(accountstest::kPassword);
  LogCapture log;

  for (std::string addr : {"203.0.113.1", "203.0.113.2", "203.0.113.3"})
    ASSERT_EQ(h.Send("POST", "/api/login", loginBody("Steve", "wrong"), from(addr)).Status, 401);
  // Steve's account is spent: even the right password is refused, from anywhere, on every route
  // that checks it, without a comparison.
  std::uint64_t before = crypto::BcryptDerivations();
  // Steve's three failures came from three addresses, one each, so no address has spent its own
  // allowance. This request comes from a fourth, and only the name can be the reason for the
  // refusal.
  auto web = h.Send("POST", "/api/login", loginBody("Steve", right), from("203.0.113.4"));
  EXPECT_EQ(web.Status, 429);
  EXPECT_EQ(web.Body, "Too many failed logins, try again later\n");
  EXPECT_EQ(web.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_GE(retryAfter(web), 1);
  // With three failures a minute one comes back after 60 / 3 = 20 seconds, so the wait told to the
  // client lies between 1 and 20.
  EXPECT_LE(retryAfter(web), 20);
  // The same refusal on the game route, but in that protocol's form: 403 and the usual credentials
  // error rather than 429. The allowance is shared between the routes, since Steve's failures were
  // all web logins.
  auto game =
      h.Send("POST", "/authserver/authenticate", gameBody("Steve", right), from("203.0.113.5"));
  EXPECT_EQ(game.Status, 403);
  EXPECT_EQ(game.Body, kGameRefusal);
  EXPECT_GE(retryAfter(game), 1);
  auto signout =
      h.Send("POST", "/authserver/signout", signoutBody("Steve", right), from("203.0.113.6"));
  EXPECT_EQ(signout.Status, 403);
  EXPECT_EQ(signout.Body, kGameRefusal);
  EXPECT_GE(retryAfter(signout), 1);
  // Three refusals with the right password and no bcrypt work at all: a throttled login costs the
  // server next to nothing.
  EXPECT_EQ(crypto::BcryptDerivations(), before);

  // Meanwhile another account logs in from another address. A login that succeeds gives back
  // what it held: two more failures, then Alex is refused too.
  EXPECT_EQ(h.Send("POST", "/api/login", loginBody("Alex", right), from("198.51.100.1")).Status,
            200);
  // Alex starts with 3. The first failure leaves 2, and the success gives back what it held, so it
  // is still 2. Two more failures leave 0, and the right password is then refused. The requests
  // come from addresses ending in 10 to 14, so no address fails more than once. The test counts on
  // running well within the 20 seconds after which one failure is regained.
  const std::vector<std::pair<std::string, int>> alex = {
      {"wrong", 401}, {right, 200}, {"wrong", 401}, {"wrong", 401}, {right, 429}};
  for (std::size_t i = 0; i < alex.size(); ++i)
    EXPECT_EQ(h.Send("POST", "/api/login", loginBody("Alex", alex[i].first),
                     from("198.51.100." + std::to_string(10 + i)))
                  .Status,
              alex[i].second)
        << i;

  // An address that fails for many names is refused for any name, also with the right
  // password; another address is not.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(h.Send("POST", "/authserver/authenticate", gameBody("ghost" + std::to_string(i), "x"),
                     from("192.0.2.50"))
                  .Status,
              403);
  // The three failures were for three different names, so no name is spent and Bob has not failed
  // at all. Only the address can explain this refusal, and the last login below, from the next
  // address, confirms it by passing.
  auto spent = h.Send("POST", "/api/login", loginBody("Bob", right), from("192.0.2.50"));
  EXPECT_EQ(spent.Status, 429);
  EXPECT_GE(retryAfter(spent), 1);
  EXPECT_EQ(
      h.Send("POST", "/authserver/authenticate", gameBody("Bob", right), from("192.0.2.50")).Status,
      403);
  EXPECT_EQ(h.Send("POST", "/api/login", loginBody("Bob", right), from("192.0.2.51")).Status, 200);

  // One warning per spent allowance, however often it refuses: Steve, Alex, the address.
  std::size_t warnings = 0;
  // Steve was refused three times and the address twice, yet each adds a single warning. Together
  // with Alex's that makes three, so a flood of refused logins does not flood the log.
  for (const auto& m : log.Messages())
    if (m == "login throttled: too many failed logins") ++warnings;
  EXPECT_EQ(warnings, 3u);
}

// Attempts for a name or from an address that failed recently are checked on a pool of their
// own: with it held up, a player's login still goes through, and the suspect one waits for it.
TEST_F(Accounts, SuspectLoginsNeverQueueAheadOfAPlayers) {
  for (std::string name : {"Steve", "Alex"})
    db().InsertUser(name, name + "@example.com", std::string(accountstest::kPasswordHash));
  // Two failures a minute: after one, Steve's name stays suspect for the next 30 s.
  Harness h(db().Url(), kSecret, nullptr, 2);
  const std::string right(accountstest::kPassword);
  // One failure of the two allowed: enough to make the name suspect, but it leaves one, so the
  // right password below is held up by the pool and not refused by the throttle.
  ASSERT_EQ(h.Send("POST", "/api/login", loginBody("Steve", "x"), from("203.0.113.9")).Status, 401);

  std::promise<void> release, started;
  std::shared_future<void> released = release.get_future().share();
  // Occupies one thread of the pool for suspect logins until released. Threads gives that pool
  // (cores + 3) / 4 threads, which is 1 for up to four cores; a larger pool would need one such
  // task for each thread, or the suspect login would get through.
  boost::asio::post(h.Threads().SuspectPasswords(), [released, &started] {
    started.set_value();
    released.wait();
  });
  // Waits until the task really runs. Otherwise the suspect login could reach the pool first and
  // finish, and the check for its timeout would fail.
  started.get_future().wait();
  // Sent from a thread of its own because it blocks until the pool is released. The address has
  // not failed before, so the name alone makes this login suspect.
  auto suspect = std::async(std::launch::async, [&] {
    return h.Send("POST", "/api/login", loginBody("Steve", right), from("203.0.113.10"));
  });
  // Keep these as EXPECT. An ASSERT that failed would leave the test while the pool is still held,
  // and the destructor of suspect waits for a request that cannot finish before release is set.
  EXPECT_EQ(h.Send("POST", "/api/login", loginBody("Alex", right), from("198.51.100.7")).Status,
            200);
  EXPECT_EQ(
      h.Send("POST", "/authserver/authenticate", gameBody("Alex", right), from("198.51.100.8"))
          .Status,
      200);
  // A wait of zero only asks whether the answer is there. Both of Alex's logins have been answered
  // by now, while Steve's is still waiting.
  EXPECT_EQ(suspect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  // With the pool free again the waiting login succeeds: it was delayed, not refused.
  EXPECT_EQ(suspect.get().Status, 200);
}

TEST_F(Accounts, EmptySecretSignsButNothingIsAdmitted) {
  db().InsertUser("Steve", "steve@example.com", std::string(accountstest::kPasswordHash));
  Harness h(db().Url(), "");
  auto login = h.Send("POST", "/api/login", loginBody("Steve", "correct horse"));
  ASSERT_EQ(login.Status, 200);
  std::string token(json::parse(login.Body).at("token").as_string());
  auto me = h.SendWithToken("GET", "/api/user/me", token);
  EXPECT_EQ(me.Status, 500);
  EXPECT_EQ(me.Body, "JWT secret not configured\n");
}

TEST_F(Accounts, LoginTokenLastsSeventyTwoHours) {
  db().InsertUser("Steve", "steve@example.com", std::string(accountstest::kPasswordHash));
  // Added to the clock of the token check only; login goes on signing with the real time. One
  // token can thus be aged by days without waiting. It is atomic because the server's threads read
  // it while the test changes it.
  std::atomic<std::int64_t> offset{0};
  Harness h(db().Url(), kSecret, &offset);
  auto login = h.Send("POST", "/api/login", loginBody("Steve", "correct horse"));
  ASSERT_EQ(login.Status, 200);
  std::string token(json::parse(login.Body).at("token").as_string());
  // At 71 hours one hour is left. At exactly 72 hours the check's clock has reached exp, and the
  // token is already refused: exp is the first moment at which it no longer counts.
  struct Case {
    std::int64_t Offset;
    int Status;
  } cases[] = {{0, 200}, {71 * 3600, 200}, {72 * 3600, 401}, {73 * 3600, 401}};
  for (const auto& c : cases) {
    offset = c.Offset;
    auto me = h.SendWithToken("GET", "/api/user/me", token);
    EXPECT_EQ(me.Status, c.Status) << c.Offset;
    if (c.Status == 401) {
      EXPECT_EQ(me.Body, "Invalid or expired token\n");
    }
  }
}

// --- Current user ---------------------------------------------------------------------------

TEST_F(Accounts, GetMe) {
  // Rows 1..5, so that user_id 5.9 names one.
  for (int i = 1; i <= 5; ++i)
    db().InsertUser("user" + std::to_string(i), "u" + std::to_string(i) + "@example.com", "h");
  Harness h(db().Url(), kSecret);

  // Claims are JSON numbers and may have a fraction. It is cut off, not rounded: 5.9 finds user5,
  // whereas rounding would ask for row 6, which does not exist.
  auto me = h.SendWithToken("GET", "/api/user/me", tokenWith({{"user_id", 5.9}, {"role", "user"}}));
  ASSERT_EQ(me.Status, 200) << me.Body;
  EXPECT_EQ(me.Header("Content-Type"), "application/json");
  json::object user = json::parse(me.Body).as_object();
  EXPECT_EQ(user.size(), 6u);
  EXPECT_EQ(user.at("username"), "user5");
  EXPECT_EQ(user.at("email"), "u5@example.com");

  // These tokens are properly signed, so they pass the token check and it is the handler that
  // judges user_id. A text "5" is not converted, and a missing or boolean one is refused the same
  // way, with the type named in the log. The number 1e300 fits no row id and ends as an ordinary
  // unknown user, not as an error.
  struct Case {
    std::string Name;
    json::object Claims;
    int Status;
    std::string Body;
    std::string Logged;
  } cases[] = {
      {"Text",
       {{"user_id", "5"}},
       401,
       "Invalid token claims\n",
       "[Handler] Invalid user_id type in claims: string"},
      {"Missing",
       {{"role", "user"}},
       401,
       "Invalid token claims\n",
       "[Handler] Invalid user_id type in claims: missing"},
      {"Bool",
       {{"user_id", true}},
       401,
       "Invalid token claims\n",
       "[Handler] Invalid user_id type in claims: bool"},
      {"Unknown",
       {{"user_id", 77}},
       404,
       "User not found\n",
       "[Handler] Failed to get user by ID: user not found"},
      {"Huge",
       {{"user_id", 1e300}},
       404,
       "User not found\n",
       "[Handler] Failed to get user by ID: user not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LogCapture log;
    auto r = h.SendWithToken("GET", "/api/user/me", tokenWith(c.Claims));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Body);
    // Exactly one record for each refusal, naming the cause that the short answer to the client
    // leaves out.
    EXPECT_EQ(log.Messages(), std::vector<std::string>{c.Logged});
  }

  // A removed account: the token still passes, the lookup does not.
  db().Exec("DELETE FROM profiles WHERE user_id = 5; DELETE FROM users WHERE id = 5");
  // Shows that the account is looked up on each request: the token is still good, but a deleted
  // row gives 404 rather than data remembered from before.
  auto gone = h.SendWithToken("GET", "/api/user/me", tokenWith({{"user_id", 5}}));
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Body, "User not found\n");
}

// --- Route table around the protected group -------------------------------------------------

TEST_F(Accounts, ProtectedGroupRouting) {
  // The tables are empty, and no case here reaches a handler that would need a row. What is tested
  // is the router and the two checks, which go by the token's claims.
  Harness h(db().Url(), kSecret);
  const std::string user = tokenWith({{"user_id", 1}, {"role", "user"}});
  // The role is compared exactly, so "Admin" gives no more rights than "user".
  const std::string capital = tokenWith({{"user_id", 1}, {"role", "Admin"}});
  const std::string admin = tokenWith({{"user_id", 1}, {"role", "admin"}});
  // Inside the protected group the checks come before the route is looked up. An unknown path
  // gives 401 without a token and 404 only with one, and under /api/admin a plain user gets 403.
  // So callers without the rights cannot find out which paths exist. A known path with the wrong
  // method gives 405 with an empty body, and a trailing slash after a complete route does not
  // match it.
  struct Case {
    std::string Method, Target, Token;
    int Status;
    std::string Body;
  } cases[] = {
      {"GET", "/api/user/nothing", "", 401, "Authorization header required\n"},
      {"GET", "/api/user/nothing", user, 404, "404 page not found\n"},
      {"GET", "/api/user", "", 401, "Authorization header required\n"},
      {"POST", "/api/user/me", user, 405, ""},
      {"GET", "/api/admin/nothing", user, 403, "Forbidden: insufficient permissions\n"},
      {"GET", "/api/admin/nothing", admin, 404, "404 page not found\n"},
      {"GET", "/api/admin/users", capital, 403, "Forbidden: insufficient permissions\n"},
      {"GET", "/api/admin/users", "", 401, "Authorization header required\n"},
      {"GET", "/api/users", "", 404, "404 page not found\n"},
      {"GET", "/api/login", "", 405, ""},
      {"OPTIONS", "/api/register", "", 405, ""},
      {"POST", "/api/login/", "", 404, "404 page not found\n"},
      {"PATCH", "/api/admin/users/1/role/", admin, 404, "404 page not found\n"},
      {"GET", "/api/admin/users/1/role", admin, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Method + " " + c.Target);
    auto r =
        c.Token.empty() ? h.Send(c.Method, c.Target) : h.SendWithToken(c.Method, c.Target, c.Token);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Body);
  }
  // A 405 has to say which methods would work; the route table binds only GET to /me.
  auto wrongMethod = h.SendWithToken("POST", "/api/user/me", user);
  EXPECT_EQ(wrongMethod.Header("Allow"), "GET");
}

// --- Administration -------------------------------------------------------------------------

TEST_F(Accounts, ListUsers) {
  Harness h(db().Url(), kSecret);
  const std::string admin = tokenWith({{"user_id", 1}, {"role", "admin"}});
  // The route is registered as "/" under /users and must answer with and without the slash, unlike
  // /api/login/, which is not found.
  for (std::string target : {"/api/admin/users", "/api/admin/users/"}) {
    auto empty = h.SendWithToken("GET", target, admin);
    EXPECT_EQ(empty.Status, 200);
    // Without accounts the list is null, not [], and clients have to expect that.
    EXPECT_EQ(empty.Body, "null\n");
  }
  // Zed goes in before Alex so that the order of the answer means something: rows come in the
  // order they were added, not by name.
  db().InsertUser("Zed", "zed@example.com", "secret-hash-1", "admin");
  db().InsertUser("Alex", "alex@example.com", "secret-hash-2", "");
  for (std::string target : {"/api/admin/users", "/api/admin/users/"}) {
    auto r = h.SendWithToken("GET", target, admin);
    ASSERT_EQ(r.Status, 200);
    // The plain list is JSON text sent as text/plain. With include=id the same route answers
    // application/json, as the next test expects.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Body.find("secret-hash"), std::string::npos);
    json::array list = json::parse(r.Body).as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("username"), "Zed");
    EXPECT_EQ(list[0].at("role"), "admin");
    EXPECT_EQ(list[1].at("username"), "Alex");
    EXPECT_EQ(list[1].at("role"), "");
    // The empty role is still a member of the object; leaving it out would give five.
    EXPECT_EQ(list[1].as_object().size(), 6u);
  }
}

// ?include=id puts each account's row id first, the one the role route takes; any other include
// leaves the answer as it was.
TEST_F(Accounts, ListUsersWithTheirIds) {
  Harness h(db().Url(), kSecret);
  const std::string admin = tokenWith({{"user_id", 1}, {"role", "admin"}});
  auto empty = h.SendWithToken("GET", "/api/admin/users?include=id", admin);
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Body, "null\n");
  std::int64_t zed = db().InsertUser("Zed", "zed@example.com", "secret-hash-1", "admin");
  std::int64_t alex = db().InsertUser("Alex", "alex@example.com", "secret-hash-2");
  // The reference for what follows, so it has to be read after both accounts are in.
  auto plain = h.SendWithToken("GET", "/api/admin/users", admin);
  // The value is a comma-separated list whose items must match whole: "ids" does not count as
  // "id", while "status,id" further down does, and its unknown item is ignored.
  for (std::string target : {"/api/admin/users?include=other", "/api/admin/users/?include=ids"}) {
    auto same = h.SendWithToken("GET", target, admin);
    EXPECT_EQ(same.Body, plain.Body) << target;
    EXPECT_EQ(same.Header("Content-Type"), plain.Header("Content-Type")) << target;
  }
  for (std::string target :
       {"/api/admin/users?include=id", "/api/admin/users/?include=status,id"}) {
    SCOPED_TRACE(target);
    auto r = h.SendWithToken("GET", target, admin);
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Body.find("secret-hash"), std::string::npos);
    json::array list = json::parse(r.Body).as_array();
    json::array want = json::parse(plain.Body).as_array();
    ASSERT_EQ(list.size(), 2u);
    const std::vector<std::int64_t> ids = {zed, alex};
    for (std::size_t i = 0; i < 2; ++i) {
      json::object o = list[i].as_object();
      EXPECT_EQ(o.begin()->key(), "id");
      EXPECT_EQ(o.at("id"), ids[i]);
      // Apart from the added id the object must equal the one in the plain list. This ties the two
      // forms together: a member added to one alone fails here.
      o.erase("id");
      EXPECT_EQ(o, want[i].as_object());
    }
    // The id is the one the role route takes.
    auto promoted = h.SendWithToken(
        "PATCH", "/api/admin/users/" + std::to_string(list[1].at("id").as_int64()) + "/role", admin,
        R"({"role":"admin"})");
    EXPECT_EQ(promoted.Status, 200);
    EXPECT_EQ(db().Value("SELECT role FROM users WHERE username = 'Alex'"), "admin");
    // Puts the role back because the second pass compares with plain, which was read while Alex
    // was still "user".
    db().Exec("UPDATE users SET role = 'user' WHERE username = 'Alex'");
  }
}

TEST_F(Accounts, UpdateRole) {
  std::int64_t id =
      db().InsertUser("Steve", "steve@example.com", std::string(accountstest::kPasswordHash));
  Harness h(db().Url(), kSecret);
  // No row has the id 999: an administrator is recognised by the role claim alone, without a look
  // at the account behind the token.
  const std::string admin = tokenWith({{"user_id", 999}, {"role", "admin"}});
  const std::string path = "/api/admin/users/" + std::to_string(id) + "/role";
  // Reads the column straight from the database, so a wrong write shows even where the answer
  // looks right.
  auto role = [&] {
    return db().Value("SELECT role FROM users WHERE id = $1", {std::to_string(id)});
  };

  // The cases run in order on one row, and Role is what the row holds after each. A refused case
  // therefore repeats the value before it: the six refusals in the middle all leave "  wizard <3 "
  // in place. Moving or removing a case changes what the later ones must expect. Role is free
  // text, kept with its blanks, and a body without the member stores an empty one. "+1" is read as
  // 1, while twenty nines exceed a 64-bit id and are answered like an unknown account.
  struct Case {
    std::string Name, Target, Body;
    int Status;
    std::string Answer, Role;
  } cases[] = {
      {"Admin", path, R"({"role":"admin"})", 200, "", "admin"},
      {"Same", path, R"({"role":"admin"})", 200, "", "admin"},
      {"AnyText", path, R"({"ROLE":"  wizard <3 "})", 200, "", "  wizard <3 "},
      {"NotJson", path, "role=admin", 400, kBadBody, "  wizard <3 "},
      {"WrongType", path, R"({"role":1})", 400, kBadBody, "  wizard <3 "},
      {"EmptyBody", path, "", 400, kBadBody, "  wizard <3 "},
      {"Unknown", "/api/admin/users/99999/role", R"({"role":"admin"})", 500,
       "Failed to update role\n", "  wizard <3 "},
      {"NotANumber", "/api/admin/users/abc/role", R"({"role":"admin"})", 500,
       "Failed to update role\n", "  wizard <3 "},
      {"Saturated", "/api/admin/users/99999999999999999999/role", R"({"role":"admin"})", 500,
       "Failed to update role\n", "  wizard <3 "},
      {"PlusSign", "/api/admin/users/+" + std::to_string(id) + "/role", R"({"role":"user"})", 200,
       "", "user"},
      {"MissingRole", path, R"({"other":"x"})", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LogCapture log;
    auto r = h.SendWithToken("PATCH", c.Target, admin, c.Body);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Answer);
    if (c.Status == 200) {
      EXPECT_EQ(r.Count("Content-Type"), 0u);
    }
    // Checked for the refused cases too, so that an answer of 400 or 500 cannot hide a change that
    // was made anyway.
    EXPECT_EQ(role(), c.Role);
    EXPECT_TRUE(log.Messages().empty());
  }
}

// A role change reaches the user's tokens only through a new login.
TEST_F(Accounts, PromotionTakesEffectAtNextLogin) {
  std::int64_t id =
      db().InsertUser("Steve", "steve@example.com", std::string(accountstest::kPasswordHash));
  Harness h(db().Url(), kSecret);
  // Uses EXPECT because an ASSERT cannot return from a lambda that yields a value. Each call signs
  // a new token from the role stored at that moment.
  auto login = [&] {
    auto r = h.Send("POST", "/api/login", loginBody("Steve", "correct horse"));
    EXPECT_EQ(r.Status, 200);
    return std::string(json::parse(r.Body).at("token").as_string());
  };
  const std::string before = login();
  EXPECT_EQ(h.SendWithToken("GET", "/api/admin/users", before).Status, 403);
  const std::string admin = tokenWith({{"user_id", 999}, {"role", "admin"}});
  auto patch = h.SendWithToken("PATCH", "/api/admin/users/" + std::to_string(id) + "/role", admin,
                               R"({"role":"admin"})");
  ASSERT_EQ(patch.Status, 200);
  // The very token from before the change, and still 403: its role claim was fixed when it was
  // signed, and the administrator check does not consult the row. Only the token from the second
  // login carries the new role.
  EXPECT_EQ(h.SendWithToken("GET", "/api/admin/users", before).Status, 403);
  const std::string after = login();
  EXPECT_EQ(h.SendWithToken("GET", "/api/admin/users", after).Status, 200);
  // The role change leaves updated_at alone.
  EXPECT_EQ(db().Value("SELECT created_at = updated_at FROM users"), "t");
}

}  // namespace
