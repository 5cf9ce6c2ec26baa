/*
 * Runs tables of text through the address functions and compares the parsed value or the exact
 * error text. ParseAddress separates a host from an optional port and leaves the port as text,
 * ParsePortNumber turns such text into a number by rules of its own, and JoinHostPort builds an
 * address from the two parts.
 */
#include "lib/mcping/address.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mcping {
namespace {

TEST(Address, ParseTable) {
  struct Case {
    std::string Text;
    std::string Host;
    std::string Port;
    std::string Error;  // empty: valid
  };
  // The port keeps its spelling, so "minecraft" and "0x63DD" pass here, and a colon with nothing
  // after it counts as no port. A host that contains colons needs brackets, which are removed from
  // the result.
  const Case cases[] = {
      {"play.example.com", "play.example.com", "", ""},
      {"play.example.com:25566", "play.example.com", "25566", ""},
      {"play.example.com:", "play.example.com", "", ""},
      {"10.0.0.5:19132", "10.0.0.5", "19132", ""},
      {"10.0.0.5", "10.0.0.5", "", ""},
      {"[::1]:25565", "::1", "25565", ""},
      {"[2001:db8::7]", "2001:db8::7", "", ""},
      {"[2001:db8::7]:", "2001:db8::7", "", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"host:minecraft", "host", "minecraft", ""},
      {"host:0x63DD", "host", "0x63DD", ""},
      {":25565", "", "25565", ""},
      {"", "", "", ""},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"2001:db8::7:25565", "", "", "address 2001:db8::7:25565: too many colons in address"},
      {"[::1:25565", "", "", "address [::1:25565: missing ']' in address"},
      {"[::1]:25565:1", "", "", "address [::1]:25565:1: too many colons in address"},
      {"[::1]x", "", "", "address [::1]x: unexpected text after ']'"},
      {"[[::1]]:1", "", "", "address [[::1]]:1: unexpected '[' in address"},
      {"host]:1", "", "", "address host]:1: unexpected bracket in address"},
      {"[::1]:1]", "", "", "address [::1]:1]: unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto a = ParseAddress(c.Text);
    if (!c.Error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.Error);
      // A failed result has no Host or Port to compare.
      continue;
    }
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Host, c.Host);
    EXPECT_EQ(a->Port, c.Port);
  }
}

TEST(Address, PortNumberNotation) {
  struct Case {
    std::string Text;
    int Value;  // -1: syntax error, -2: out of range
  };
  // 0x, 0o and 0b choose the base, and a bare leading zero means octal, so "0_17" is 1 * 8 + 7 =
  // 15 and "08" is a syntax error. Single underscores may stand between digits or after a prefix.
  const Case cases[] = {
      {"25565", 25565},
      {"0", 0},
      {"65535", 65535},
      {"65536", -2},
      {"99999999999999999999", -2},
      {"0x63DD", 25565},
      {"0X63dd", 25565},
      {"0o61735", 25565},
      {"0O61735", 25565},
      {"061735", 25565},
      {"00", 0},
      {"0b110001111011101", 25565},
      {"0B1", 1},
      {"25_565", 25565},
      {"0x_63_DD", 25565},
      {"0_17", 15},
      {"2__5", -1},
      {"_25", -1},
      {"25_", -1},
      {"0x", -1},
      {"0b", -1},
      {"08", -1},
      {"0b2", -1},
      {"0xG", -1},
      {"+1", -1},
      {"-1", -1},
      {"", -1},
      {"minecraft", -1},
      {" 1", -1},
      {"1 ", -1},
      {"0x10000", -2},
      {"0x1_0000", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto p = ParsePortNumber(c.Text);
    if (c.Value >= 0) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(*p, c.Value);
    } else {
      ASSERT_FALSE(p);
      // Well-formed text that is too large, such as 0x10000 (65536), must be reported as out of
      // range, not as bad syntax.
      EXPECT_EQ(p.error().Text(),
                fmt::format("parsing port \"{}\": {}", c.Text,
                            c.Value == -1 ? "invalid syntax" : "value out of range"));
    }
  }
}

TEST(Address, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("example.com", "1"), "example.com:1");
  // Without the brackets the port could not be told from the last group of an IPv6 address.
  EXPECT_EQ(JoinHostPort("::1", "25565"), "[::1]:25565");
}

}  // namespace
}  // namespace mcping
