/*
 * Builds requests in memory with http::Request::Make and checks what they expose: target, query,
 * headers, typed values, context and JSON body. Body reads are coroutines, so the tests pass them
 * to RunSync and judge the returned result, which holds either a value or an error. Login serves
 * both directions: ReadJsonInto fills it from a body and WriteJSONValue writes it to a response,
 * both by way of the field table below.
 */
#include "lib/http/request.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <map>
#include <string>

#include "http/support.h"

namespace {

struct Login {
  std::string Username;
  std::string Password;
};

}  // namespace

// A specialization has to stand in a namespace that encloses json, so it cannot sit beside Login
// in the unnamed one.
template <>
inline constexpr auto json::FieldsOf<Login> = json::Fields(
    json::Field("username", &Login::Username), json::Field("password", &Login::Password));

namespace {

using httptest::RunSync;

TEST(Request, TargetPathAndQuery) {
  auto r = http::Request::Make("GET", "/a%20b/c%2Fd?x=1&y=a+b%21&x=2&bad=%zz&flag");
  EXPECT_EQ(r->Target(), "/a%20b/c%2Fd?x=1&y=a+b%21&x=2&bad=%zz&flag");
  EXPECT_EQ(r->Path(), "/a b/c/d");
  EXPECT_EQ(r->RawPath(), "/a%20b/c%2Fd");
  EXPECT_EQ(r->RoutePath(), "/a%20b/c%2Fd");
  EXPECT_EQ(r->RawQuery(), "x=1&y=a+b%21&x=2&bad=%zz&flag");
  EXPECT_EQ(r->Query("x"), "1");
  EXPECT_EQ(r->Query("y"), "a b!");
  EXPECT_EQ(r->Query("flag"), "");
  // A pair with a broken escape is dropped and looks absent, while flag without a value is present
  // and empty. Of the five pairs four remain, so the second x stands at index 2.
  EXPECT_EQ(r->Query("bad"), std::nullopt);
  EXPECT_EQ(r->Query("none"), std::nullopt);
  auto all = r->QueryParams();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].first, "x");
  EXPECT_EQ(all[2].second, "2");
}

TEST(Request, RoutePathChoice) {
  struct Case {
    std::string Target, Route;
  };
  // The decoded path is the route only where encoding it again gives the same spelling: a space
  // comes back as %20, but / does not come back as %2F nor A as %41, so those stay raw.
  for (const Case& c : std::vector<Case>{{"/plain/path", "/plain/path"},
                                         {"/with%20space", "/with space"},
                                         {"/slash%2Fin", "/slash%2Fin"},
                                         {"/lower%2fhex", "/lower%2fhex"},
                                         {"/letter%41", "/letter%41"},
                                         {"/q%3F", "/q?"},
                                         {"http://host:1/abs?q", "/abs"},
                                         {"http://host", "/"}}) {
    auto r = http::Request::Make("GET", c.Target);
    EXPECT_EQ(r->RoutePath(), c.Route) << c.Target;
  }
  EXPECT_THROW(http::Request::Make("GET", "/bad%zzescape"), std::invalid_argument);
  EXPECT_THROW(http::Request::Make("GET", "/cut%2"), std::invalid_argument);
  EXPECT_THROW(http::Request::Make("GET", "nonsense"), std::invalid_argument);
}

TEST(Request, HeadersCompareWithoutCase) {
  http::Fields h;
  h.insert("X-Thing", "first");
  // insert adds a second field where set would replace the first, so the lookup has two to choose
  // from.
  h.insert("x-thing", "second");
  auto r = http::Request::Make("GET", "/", "", h);
  EXPECT_EQ(r->Header("x-THING"), "first");
  EXPECT_EQ(r->Header("missing"), "");
}

struct Claims {
  std::map<std::string, std::string> Values;
};
const http::ValueKey<Claims> claimsKey{"claims"};
const http::ValueKey<Claims> otherKey{"claims"};  // same name, another key
const http::ValueKey<int> countKey{"count"};

TEST(Request, ValuesByKeyIdentity) {
  auto r = http::Request::Make("GET", "/");
  EXPECT_EQ(r->Value(claimsKey), nullptr);
  r->SetValue(claimsKey, Claims{{{"role", "admin"}}});
  r->SetValue(countKey, 3);
  ASSERT_NE(r->Value(claimsKey), nullptr);
  EXPECT_EQ(r->Value(claimsKey)->Values.at("role"), "admin");
  // Both keys have the same type and name, so only the identity of the key object can tell them
  // apart.
  EXPECT_EQ(r->Value(otherKey), nullptr);
  r->SetValue(countKey, 4);
  EXPECT_EQ(*r->Value(countKey), 4);
}

TEST(Request, ContextIsCancelledWhenTheRequestEnds) {
  auto r = http::Request::Make("GET", "/");
  // Taken as a copy before Finish, so the test also shows that copies share the cancellation.
  base::Context ctx = r->Ctx();
  EXPECT_FALSE(ctx.Cancelled());
  r->Finish();
  EXPECT_TRUE(ctx.Cancelled());
}

struct JsonCase {
  std::string Body;
  bool Ok;
  std::string Value;  // serialized, when Ok
};

class ReadJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ReadJson, FirstValueOnly) {
  auto r = http::Request::Make("POST", "/", GetParam().Body);
  auto v = RunSync(r->ReadJson());
  ASSERT_EQ(v.has_value(), GetParam().Ok) << (v ? "" : v.error().Text());
  if (v) {
    EXPECT_EQ(boost::json::serialize(*v), GetParam().Value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJson,
    ::testing::Values(JsonCase{R"({"a":1})", true, R"({"a":1})"},
                      JsonCase{R"(  {"a":[1,2]} trailing garbage {)", true, R"({"a":[1,2]})"},
                      JsonCase{R"({"a":1}{"b":2})", true, R"({"a":1})"},
                      JsonCase{"null", true, "null"}, JsonCase{"42", true, "42"},
                      JsonCase{"", false, ""}, JsonCase{"   ", false, ""},
                      JsonCase{R"({"a":)", false, ""}, JsonCase{R"({a:1})", false, ""}));

TEST(Request, JsonValueOverOneMebibyteFails) {
  std::string big = "\"" + std::string((1 << 20) - 2, 'x') + "\"";  // exactly 1 MiB
  auto ok = http::Request::Make("POST", "/", big + "   more");
  auto v = RunSync(ok->ReadJson());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->as_string().size(), (1u << 20) - 2);

  // One x more makes 1,048,577 bytes with the quotes, one over the limit; the text after the value
  // in the first request did not count.
  std::string over = "\"" + std::string((1 << 20) - 1, 'x') + "\"";
  auto tooBig = http::Request::Make("POST", "/", over);
  EXPECT_FALSE(RunSync(tooBig->ReadJson()).has_value());
  // A value over the limit fails even when the body is endless whitespace before it ends.
  auto spaces = http::Request::Make("POST", "/", std::string(2 << 20, ' ') + "1");
  EXPECT_FALSE(RunSync(spaces->ReadJson()).has_value());
}

}  // namespace

namespace {

TEST(Request, ReadJsonIntoARecord) {
  auto r = http::Request::Make("POST", "/", R"({"USERNAME":"steve","password":"pw","x":1} tail)");
  auto v = RunSync(r->ReadJsonInto<Login>());
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->Username, "steve");
  EXPECT_EQ(v->Password, "pw");
  // Names matched without case and the unknown x was skipped above, but a value of the wrong type
  // is an error.
  auto wrong = http::Request::Make("POST", "/", R"({"username":5})");
  EXPECT_FALSE(RunSync(wrong->ReadJsonInto<Login>()).has_value());
}

TEST(Answers, JSONValueOfARecord) {
  http::ResponseWriter w;
  http::WriteJSONValue(w, 200, Login{"a<b", "c"}, false);
  EXPECT_EQ(w.Body(), "{\"username\":\"a\\u003cb\",\"password\":\"c\"}\n");
}

}  // namespace
