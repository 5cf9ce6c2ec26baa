// The checks of an administrator's server values: a name for people, an address the poller can
// ping.
#include "core/game_server_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs tables of inputs through the checks for server names and server addresses, and pins both
// the error kind and the exact text of each refusal. Each table goes with its check function to
// one shared helper, which treats an empty expected refusal as acceptance. The last test looks at
// the texts from the page's side: which field word a refusal contains decides where it is shown.
struct Case {
  std::string Value;
  std::string Refusal;  // empty: accepted
};

void expectChecks(base::Result<void> (*check)(std::string_view), const base::Error& kind,
                  const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = check(c.Value);
    if (c.Refusal.empty()) {
      // The message is built only when the expectation fails, so error() is read only when there
      // is an error.
      EXPECT_TRUE(r) << "'" << c.Value << "': " << r.error().Text();
      continue;
    }
    // Fatal, because the next lines read the error. It leaves this helper at once, so the cases
    // after it in the table go unchecked.
    ASSERT_FALSE(r) << "'" << c.Value << "' was accepted";
    EXPECT_TRUE(base::Is(r.error(), kind)) << c.Value;
    EXPECT_EQ(r.error().Text(), c.Refusal) << c.Value;
  }
}

TEST(ServerName, NotBlankNoControlsAtMostAHundredCharacters) {
  const std::string tooLong = "Server name is too long (at most 100 characters)";
  const std::string controls = "Server name must not contain control characters";
  expectChecks(core::CheckServerName, core::ErrInvalidServerName,
               {
                   {"Lobby", ""},
                   {" Spaced out ", ""},
                   {"<b>&amp;</b>", ""},  // only text: the page shows it as such
                   {std::string(100, 'n'), ""},
                   {std::string(101, 'n'), tooLong},
                   {[] {  // 100 characters of two bytes each
                      // 200 bytes yet accepted: the limit counts characters, not bytes, as long as
                      // the text is valid UTF-8.
                      std::string s;
                      for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
                      return s;
                    }(),
                    ""},
                   {[] {
                      std::string s;
                      for (int i = 0; i < 101; ++i) s += "\xc3\xa9";
                      return s;
                    }(),
                    tooLong},
                   {std::string(101, '\xff'), tooLong},  // not UTF-8: counted in bytes
                   {"", "Server name is required"},
                   {"   ", "Server name is required"},
                   {"Line\nbreak", controls},
                   {"Tab\there", controls},
                   {std::string("nul\0x", 5), controls},
                   {"del\x7f", controls},
               });
}

TEST(ServerAddress, AsThePollerPingsIt) {
  // Stands before faults of structure, host or port only; the refusals for empty, overlong or
  // blank-containing input are whole sentences of their own.
  const std::string prefix = "Invalid server address: ";
  // Ports may carry a base prefix and underscores: 0x63DD is 25565 and 0b1_0 is 2. 65535 is the
  // last port accepted, 65536 is out of range, and 0 parses but is refused with its own text.
  expectChecks(
      core::CheckServerAddress, core::ErrInvalidServerAddress,
      {
          {"play.example.com", ""},
          {"play.example.com:25565", ""},
          {"127.0.0.1:1", ""},
          {"[::1]", ""},
          {"[2001:db8::1]:25566", ""},
          {"mc.example:0x63DD", ""},  // ports as the handshake reads them
          {"mc.example:0b1_0", ""},
          {"mc.example:65535", ""},
          {std::string(255, 'a'), ""},
          {"", "Server address is required"},
          {std::string(256, 'a'), "Server address is too long (at most 255 characters)"},
          {"play example", "Server address must not contain blanks or control characters"},
          {"play.example\n", "Server address must not contain blanks or control characters"},
          {"::1:25565", prefix + "address ::1:25565: too many colons in address"},
          {"[::1", prefix + "address [::1: missing ']' in address"},
          {"[::1]x", prefix + "address [::1]x: unexpected text after ']'"},
          {"a]b", prefix + "address a]b: unexpected bracket in address"},
          {":25565", prefix + "the host is missing"},
          {"[]:25565", prefix + "the host is missing"},
          {"host:", prefix + "a colon without a port"},
          {"[::1]:", prefix + "a colon without a port"},
          {"host:port", prefix + "parsing port \"port\": invalid syntax"},
          {"host:-1", prefix + "parsing port \"-1\": invalid syntax"},
          {"host:65536", prefix + "parsing port \"65536\": value out of range"},
          {"host:0", prefix + "port 0 cannot be reached"},
      });
}

// The page places a refusal under the field its text names: "address" first, then "name".
TEST(ServerRefusals, NameTheFieldTheyConcern) {
  const std::string longName(200, 'x');
  // One input for each kind of name refusal: empty, blank, control character, too long. The views
  // are spelled out because a braced list needs a single element type, and longName is a
  // std::string.
  for (std::string_view bad : {std::string_view(""), std::string_view("   "),
                               std::string_view("a\nb"), std::string_view(longName)}) {
    auto r = core::CheckServerName(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("name"), std::string::npos);
    // A name refusal that mentioned "address" would land under the wrong field, since that word is
    // looked for first.
    EXPECT_EQ(r.error().Text().find("address"), std::string::npos);
  }
  for (std::string_view bad : {"", "a b", "::1:1", ":1", "h:", "h:x", "h:0"}) {
    auto r = core::CheckServerAddress(bad);
    ASSERT_FALSE(r);
    // Whether "name" also occurs doesn't matter here, as "address" wins.
    EXPECT_NE(r.error().Text().find("address"), std::string::npos) << r.error().Text();
  }
}

}  // namespace
