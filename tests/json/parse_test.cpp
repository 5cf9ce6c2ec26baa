/*
 * Tests reading JSON text into a boost::json::value. ValueParser takes the text in pieces: Feed
 * returns how many bytes it took or an error, Done tells that the value is complete, and Finish
 * hands over the value or an error. ParseFirst reads the first value of a text and tolerates what
 * follows, while ParseWhole allows nothing but whitespace after it. The cases cover cuts at
 * awkward places, malformed input, size and depth limits, and the rounding of numbers.
 */
#include "lib/json/parse.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// The value must come out the same whichever way the text is cut into pieces, and parsing must
// stop right after it.
TEST(ValueParser, AnyChunking) {
  const std::string value = R"({"a":[1,-2.5,{"b":"c\"\u00e9"}],"n":null,"t":true})";
  // The two leading spaces are the 2 in the offsets below.
  const std::string text = "  " + value + R"( {"second":1} garbage)";
  const std::string want = boost::json::serialize(*json::ParseFirst(value));
  for (std::size_t cut = 1; cut <= 7; ++cut) {
    json::ValueParser p;
    std::size_t used = 0;
    // Advancing by the full cut is right although Feed may take less: it does so only when the
    // value has ended, and then Done stops the loop.
    for (std::size_t pos = 0; pos < text.size() && !p.Done(); pos += cut) {
      auto n = p.Feed(std::string_view(text).substr(pos, cut));
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      used += *n;
    }
    ASSERT_TRUE(p.Done()) << cut;
    // Taken: the value and the whitespace around it, not a byte of what follows.
    ASSERT_GE(used, 2 + value.size()) << cut;
    // Drops the two spaces and the value from the bytes taken; whatever remains may only be
    // spaces. If nothing remains, the search also gives npos.
    EXPECT_EQ(text.substr(2 + value.size(), used - 2 - value.size()).find_first_not_of(' '),
              std::string::npos)
        << cut;
    std::string_view rest = std::string_view(text).substr(used);
    EXPECT_TRUE(rest.substr(rest.find_first_not_of(' ')).starts_with(R"({"second")")) << cut;
    // A finished parser takes no further bytes and reports that as 0, not as an error.
    EXPECT_EQ(*p.Feed("more"), 0u);
    auto v = p.Finish();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(boost::json::serialize(*v), want) << cut;
  }
}

TEST(ValueParser, BareNumberEndsWithNextByteOrFinish) {
  json::ValueParser p;
  EXPECT_EQ(*p.Feed("12"), 2u);
  // More digits could still follow, so a number at the end of a piece is not done; here 12 goes on
  // to become 123.
  EXPECT_FALSE(p.Done());
  EXPECT_EQ(*p.Feed("3"), 1u);
  EXPECT_FALSE(p.Done());
  auto v = p.Finish();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_int64(), 123);

  json::ValueParser q;
  // The space ends the number and is taken with it: two digits and one space make 3, and the 6 is
  // left.
  EXPECT_EQ(*q.Feed("45 6"), 3u);
  EXPECT_TRUE(q.Done());
  EXPECT_EQ(q.Finish()->as_int64(), 45);
}

TEST(ValueParser, Failures) {
  struct Case {
    std::vector<std::string> Chunks;
    // Malformed text is refused as soon as Feed meets it; text that merely stops too early can
    // only be detected by Finish.
    bool FeedFails;  // else Finish fails
  } cases[] = {
      // clang-format off
      {{}, false},
      {{"   ", "\n"}, false},
      {{"{\"a\":", "1"}, false},
      {{"tru"}, false},
      {{"\"abc"}, false},
      {{"-"}, false},
      {{"1."}, false},
      {{"{]"}, true},
      {{"{\"a\"", ":1,}"}, true},
      {{"[1,]"}, true},
      {{"[1 2]"}, true},
      {{"{\"a\" 1}"}, true},
      {{"\"\x01\""}, true},  // raw control character in a string
      {{"\"\\x41\""}, true},  // unknown escape
      {{"+1"}, true},
      {{".5"}, true},
      {{"NaN"}, true},
      {{"Infinity"}, true},
      {{"// comment\n{}"}, true},
      // clang-format on
  };
  for (const auto& c : cases) {
    json::ValueParser p;
    bool feedFailed = false;
    for (const auto& chunk : c.Chunks) {
      if (!p.Feed(chunk).has_value()) {
        feedFailed = true;
        break;
      }
    }
    EXPECT_EQ(feedFailed, c.FeedFails) << (c.Chunks.empty() ? "" : c.Chunks[0]);
    // Finish must fail in both kinds of case, so a caller that looks only at its result still gets
    // no value.
    EXPECT_FALSE(p.Finish().has_value()) << (c.Chunks.empty() ? "" : c.Chunks[0]);
  }
}

TEST(ValueParser, FailureSticks) {
  json::ValueParser p;
  ASSERT_FALSE(p.Feed("{]").has_value());
  // The error stays until Reset, whatever is fed in between; after it the same parser reads a new
  // value normally.
  EXPECT_FALSE(p.Feed("}").has_value());
  EXPECT_FALSE(p.Finish().has_value());
  p.Reset();
  ASSERT_TRUE(p.Feed("[]").has_value());
  EXPECT_TRUE(p.Finish().has_value());
}

TEST(ValueParser, Limit) {
  // 17 bytes of value: accepted at a limit of 17, refused at 16.
  const std::string value = R"({"a":"123456789"})";
  ASSERT_EQ(value.size(), 17u);
  {
    json::ValueParser p(17);
    // The limit counts the bytes of the value, not of the piece: the text after the seventeenth
    // byte does not matter.
    ASSERT_TRUE(p.Feed(value + " trailing bytes beyond the limit").has_value());
    EXPECT_TRUE(p.Done());
    EXPECT_TRUE(p.Finish().has_value());
  }
  {
    json::ValueParser p(16);
    EXPECT_FALSE(p.Feed(value).has_value());
  }
  {
    // The same in pieces: the refusal comes with the first byte past the limit.
    json::ValueParser p(16);
    EXPECT_TRUE(p.Feed(value.substr(0, 16)).has_value());
    EXPECT_FALSE(p.Feed(value.substr(16)).has_value());
  }
}

TEST(ValueParser, OneMebibyteValue) {
  // Feeds the text in 64 KiB pieces to a parser with the default limit; a refusal by either Feed
  // or Finish gives false.
  auto feed = [](const std::string& text) {
    json::ValueParser p;  // the request-body limit
    for (std::size_t pos = 0; pos < text.size() && !p.Done(); pos += 65536) {
      auto n = p.Feed(std::string_view(text).substr(pos, 65536));
      if (!n) return false;
    }
    return p.Finish().has_value();
  };
  // The two quotes count as well: MaxValueBytes - 2 characters plus 2 quotes reach the limit
  // exactly, and one more character exceeds it.
  std::string exact = "\"" + std::string(json::MaxValueBytes - 2, 'x') + "\"";
  EXPECT_TRUE(feed(exact));
  std::string over = "\"" + std::string(json::MaxValueBytes - 1, 'x') + "\"";
  EXPECT_FALSE(feed(over));
}

// Fractions come out correctly rounded, also when the number arrives in pieces.
TEST(ValueParser, FractionsAreCorrectlyRounded) {
  for (std::string text : {"20.64e128", "246.9e45", "2458847113102150.6867e40", "0.1", "-1.5e-7",
                           "5e-324", "1.7976931348623157e308", "18446744073709551616",
                           "123456789012345678901234567890", "3.141592653589793238462643"}) {
    // strtod serves as the reference, and the comparison is exact, so an error in the last bit
    // fails. 18446744073709551616 is one above the largest unsigned 64-bit integer and therefore
    // has to arrive as a double.
    double want = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(json::ParseFirst(text)->as_double(), want) << text;
    json::ValueParser p;
    // One byte at a time, so digits, point and exponent are all split; the closing bracket is what
    // ends the number.
    for (char c : "[" + text + "]") ASSERT_TRUE(p.Feed(std::string_view(&c, 1)).has_value());
    auto v = p.Finish();
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->as_array().at(0).as_double(), want) << text;
  }
  // Numbers out of range are not errors: too large becomes infinity, too small becomes zero.
  EXPECT_TRUE(std::isinf(json::ParseFirst("1e400")->as_double()));
  EXPECT_EQ(json::ParseFirst("1e-400")->as_double(), 0.0);
}

TEST(ParseFirst, NestingDepth) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The deepest nesting accepted is 10000 levels; one more is refused.
  EXPECT_TRUE(json::ParseFirst(nested(10000)).has_value());
  EXPECT_FALSE(json::ParseFirst(nested(10001)).has_value());
}

TEST(ParseFirst, Texts) {
  EXPECT_EQ(json::ParseFirst("[1] [2]")->as_array().size(), 1u);
  // The two escapes are a surrogate pair and must be joined into one character.
  EXPECT_EQ(json::ParseFirst("\"\\ud83d\\ude00\"")->as_string(), "😀");
  EXPECT_EQ(json::ParseFirst("\"a\xff\"")->as_string(), "a\xff");  // repaired when decoded
  EXPECT_FALSE(json::ParseFirst("").has_value());
  // The second argument is the size limit: the text has 7 bytes and only 3 are allowed.
  EXPECT_FALSE(json::ParseFirst("{\"a\":1}", 3).has_value());
  EXPECT_TRUE(json::ParseWhole(" {} \r\n\t").has_value());
  EXPECT_FALSE(json::ParseWhole("{} x").has_value());
  EXPECT_FALSE(json::ParseWhole("{}{}").has_value());
  EXPECT_EQ(json::ParseWhole("7")->as_int64(), 7);
  // A leading zero ends the first value: "0" is complete, "1" is what follows.
  EXPECT_EQ(json::ParseFirst("01")->as_int64(), 0);
  EXPECT_FALSE(json::ParseWhole("01").has_value());
}

}  // namespace
