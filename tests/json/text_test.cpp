/*
 * Tests the lowest layer of JSON writing: quoting strings, printing floating-point numbers and
 * repairing UTF-8. The Append functions add to a string the caller passes in, so the tests start
 * from an empty one and compare the whole result. Quoting has two modes, Answer and Log, which in
 * these cases differ only in that Answer also escapes <, > and &.
 */
#include "lib/json/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Collects one quoted string in a fresh buffer, so the result includes the surrounding quotes.
std::string quoted(std::string_view s, json::Escaping mode) {
  std::string out;
  json::AppendQuoted(out, s, mode);
  return out;
}

TEST(Text, Escaping) {
  struct Case {
    // A std::string rather than a pointer, because one of the inputs contains a zero byte and
    // needs an explicit length.
    std::string In;
    const char* Answer;
    const char* Log;
  } cases[] = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"", R"("")", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href='x'>&amp;</a>")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      // Valid multi-byte text, U+FFFD itself included, passes unchanged.
      {"é€😀\xef\xbf\xbd", "\"é€😀\xef\xbf\xbd\"", "\"é€😀\xef\xbf\xbd\""},
      // Each byte that does not start a valid sequence becomes one U+FFFD.
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // truncated
      {"\xe2\x82"
       "x",
       R"("\ufffd\ufffdx")", R"("\ufffd\ufffdx")"},                            // truncated mid-text
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\x80z", R"("\ufffdz")", R"("\ufffdz")"},  // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.In, json::Escaping::Answer), c.Answer) << c.In;
    EXPECT_EQ(quoted(c.In, json::Escaping::Log), c.Log) << c.In;
  }
}

// Plain text goes eight bytes at a time: a character to escape at any place of such a block,
// and in a tail shorter than one, is still found.
TEST(Text, EscapesAtEveryPlaceOfALongRun) {
  struct Special {
    // Answer and Log hold only the replacement here, without quotes; the loop adds those and the
    // plain text around it. Characters that need no escape are listed too, to show that they pass
    // unchanged.
    std::string In;
    const char* Answer;
    const char* Log;
  } specials[] = {
      {"\"", R"(\")", R"(\")"},  {"\\", R"(\\)", R"(\\)"},     {"\n", R"(\n)", R"(\n)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"}, {"<", R"(\u003c)", "<"},  {">", R"(\u003e)", ">"},
      {"&", R"(\u0026)", "&"},     {"\x7f", "\x7f", "\x7f"},         {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"}, {" ", " ", " "},
  };
  for (const auto& sp : specials) {
    // The filler always adds up to 19 characters, so a one-byte special makes 20: two blocks of
    // eight and a tail of four, counted from the start. Moving it from 0 to 19 reaches each place
    // in both blocks and in the tail.
    for (std::size_t at = 0; at <= 19; ++at) {
      std::string before(at, 'a'), after(19 - at, 'z');
      std::string in = before + sp.In + after;
      EXPECT_EQ(quoted(in, json::Escaping::Answer), '"' + before + sp.Answer + after + '"')
          << sp.In << " at " << at;
      EXPECT_EQ(quoted(in, json::Escaping::Log), '"' + before + sp.Log + after + '"')
          << sp.In << " at " << at;
    }
  }
}

TEST(Text, AppendsToExistingText) {
  std::string out = "x=";
  json::AppendQuoted(out, "y", json::Escaping::Answer);
  EXPECT_EQ(out, R"(x="y")");
}

// The shortest digits that give the same double back are expected, hence 0.1 but
// 0.30000000000000004 for the sum. Plain notation holds from 0.000001 up to below 1e21; outside
// that range an exponent is used, without padding zeros: 1e-7, 1e+21. Negative zero keeps its
// sign, and NaN and infinity, which JSON cannot express, become null.
TEST(Text, Doubles) {
  struct Case {
    double In;
    const char* Want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {3, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1700000000123.0, "1700000000123"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendDouble(out, c.In);
    EXPECT_EQ(out, c.Want) << c.In;
  }
}

// Floats need a function of their own: 0.1f widened to double would print as 0.10000000149011612,
// while the shortest digits for a float are just 0.1.
TEST(Text, Floats) {
  struct Case {
    float In;
    const char* Want;
  } cases[] = {{0.1f, "0.1"}, {16777216.f, "16777216"}, {1e-7f, "1e-7"}, {3.5e21f, "3.5e+21"}};
  for (const auto& c : cases) {
    std::string out;
    json::AppendFloat(out, c.In);
    EXPECT_EQ(out, c.Want) << c.In;
  }
}

TEST(Text, Utf8Repair) {
  EXPECT_TRUE(json::IsValidUtf8("é€😀"));
  EXPECT_FALSE(json::IsValidUtf8("a\xff"));
  // The bytes encode a surrogate, which UTF-8 does not allow even though their pattern looks like
  // a three-byte character.
  EXPECT_FALSE(json::IsValidUtf8("\xed\xa0\x80"));
  // The literal is split after \xff because a hex escape would otherwise swallow the b as another
  // digit. Replacement goes byte by byte: the cut-off pair \xe2\x82 gives two U+FFFD, not one.
  EXPECT_EQ(json::ToValidUtf8("a\xff"
                              "b\xe2\x82"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
  // Text that is already valid comes back unchanged.
  EXPECT_EQ(json::ToValidUtf8("é€😀"), "é€😀");
}

}  // namespace
