// The integer readings of the path parameter id and of the user_id claim.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>
#include <optional>
#include <string>

#include "api/admin_user_handler.h"
#include "api/claims.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Malformed text gives 0, the same answer as a genuine "0" or "-0", so a caller can't tell them
// apart. Out-of-range numbers are clamped to the nearest limit: 9223372036854775808 is one past
// kMax and yields kMax. Syntax outranks range, so the long digit run ending in x gives 0, not
// kMax.
TEST(ParseIDParam, Table) {
  struct Case {
    std::string Text;
    std::int64_t Want;
  } cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999999999", kMin},
      {"abc", 0},
      {"5a", 0},
      {"99999999999999999999999x", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"1e3", 0},
      {"\xd9\xa3", 0},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) EXPECT_EQ(api::ParseIDParam(c.Text), c.Want) << '"' << c.Text << '"';
}

// The text must hold a JSON object, because as_object throws for any other kind of value.
api::Claims claims(std::string_view json) { return boost::json::parse(json).as_object(); }

// Fractions are dropped toward zero, so 5.9 gives 5 and -1.5 gives -1. As a double,
// 9223372036854775807.0 rounds up to 2^63, one past kMax, so that case also exercises clamping. A
// claim that isn't a number gives no value, even the string "5", while ClaimKind tells absent from
// null.
TEST(UserIDClaim, Table) {
  struct Case {
    std::string Claims;
    std::optional<std::int64_t> Want;
    std::string Kind;
  } cases[] = {
      {R"({"user_id":5.0})", 5, "number"},
      {R"({"user_id":5.9})", 5, "number"},
      {R"({"user_id":-1.5})", -1, "number"},
      {R"({"user_id":0.0})", 0, "number"},
      {R"({"user_id":1e300})", kMax, "number"},
      {R"({"user_id":-1e300})", kMin, "number"},
      {R"({"user_id":9223372036854775807.0})", kMax, "number"},
      {R"({"user_id":-9223372036854775808.0})", kMin, "number"},
      {R"({})", std::nullopt, "missing"},
      {R"({"user_id":null})", std::nullopt, "null"},
      {R"({"user_id":"5"})", std::nullopt, "string"},
      {R"({"user_id":true})", std::nullopt, "bool"},
      {R"({"user_id":[5]})", std::nullopt, "array"},
      {R"({"user_id":{"id":5}})", std::nullopt, "object"},
  };
  for (const auto& c : cases) {
    auto cl = claims(c.Claims);
    EXPECT_EQ(api::UserIDClaim(cl), c.Want) << c.Claims;
    EXPECT_EQ(api::ClaimKind(cl, "user_id"), c.Kind) << c.Claims;
  }
}

}  // namespace
