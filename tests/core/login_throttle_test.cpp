// The failed-login throttle on a clock of the test's own: allowances per login name and per
// address, their refill, what a refund gives back, and the bound on what it tracks.
#include "core/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

class ThrottleClock {
 public:
  core::LoginThrottle::Clock Fn() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::duration<double> d) {
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  Time now_ = Time() + std::chrono::hours(1);
};

// The wait an attempt is refused with, 0 when admitted. An admitted attempt that is not told it
// succeeded counts as failed.
seconds refusal(core::LoginThrottle& t, std::string_view address, std::string_view login) {
  auto ticket = t.Admit(address, login);
  return ticket ? seconds(0) : ticket.error();
}

// Fails `n` attempts of `login` from `address`; false when one is refused.
bool failTimes(core::LoginThrottle& t, int n, std::string_view address, std::string_view login) {
  for (int i = 0; i < n; ++i)
    if (refusal(t, address, login) != seconds(0)) return false;
  return true;
}

TEST(LoginThrottle, AccountAllowanceRefillsOverAMinute) {
  ThrottleClock clock;
  core::LoginThrottle t(10, clock.Fn());
  // Ten failures of one name, each from an address of its own.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(refusal(t, "198.51.100." + std::to_string(i), "Steve"), seconds(0)) << i;
  // The eleventh is refused, from any address, under any letter case; one failure comes back
  // every 6 seconds.
  EXPECT_EQ(refusal(t, "198.51.100.99", "Steve"), seconds(6));
  EXPECT_EQ(refusal(t, "", "sTEVE"), seconds(6));
  EXPECT_EQ(t.Wait("203.0.113.1", "steve"), seconds(6));
  clock.Advance(seconds(4));
  EXPECT_EQ(refusal(t, "198.51.100.99", "Steve"), seconds(2));
  clock.Advance(seconds(2));
  EXPECT_EQ(t.Wait("198.51.100.99", "Steve"), seconds(0));
  EXPECT_EQ(refusal(t, "198.51.100.99", "Steve"), seconds(0));
  EXPECT_EQ(refusal(t, "198.51.100.99", "Steve"), seconds(6));
  // Other names are untouched.
  EXPECT_EQ(refusal(t, "198.51.100.99", "Alex"), seconds(0));
  // A minute refills the whole allowance, and no more.
  clock.Advance(seconds(600));
  EXPECT_TRUE(failTimes(t, 10, "", "Steve"));
  EXPECT_NE(refusal(t, "", "Steve"), seconds(0));
}

TEST(LoginThrottle, AddressAllowanceIsLargerButBurstsNoMore) {
  ThrottleClock clock;
  core::LoginThrottle t(10, clock.Fn());
  // Ten names from one address, at once: then the address is refused, for any name.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(refusal(t, "192.0.2.7", "name" + std::to_string(i)), seconds(0)) << i;
  EXPECT_EQ(refusal(t, "192.0.2.7", "someone-else"), seconds(2));  // 50 a minute: every 1.2 s
  EXPECT_EQ(refusal(t, "192.0.2.8", "someone-else"), seconds(0));  // another address
  // Over a minute the address gets five times an account's allowance.
  int admitted = 0;
  for (int s = 0; s < 600; ++s) {
    clock.Advance(std::chrono::milliseconds(100));
    if (refusal(t, "192.0.2.7", "n" + std::to_string(s)) == seconds(0)) ++admitted;
  }
  EXPECT_GE(admitted, 49);
  EXPECT_LE(admitted, 51);
}

TEST(LoginThrottle, ASuccessGivesBackWhatTheAttemptHeld) {
  ThrottleClock clock;
  core::LoginThrottle t(3, clock.Fn());
  // Successful attempts hold nothing: any number of them.
  for (int i = 0; i < 20; ++i) {
    auto ticket = t.Admit("192.0.2.1", "Steve");
    ASSERT_TRUE(ticket) << i;
    ticket->Succeeded();
    ticket->Succeeded();  // once is enough; a second time gives back nothing more
  }
  EXPECT_TRUE(failTimes(t, 3, "192.0.2.1", "Steve"));
  EXPECT_NE(refusal(t, "192.0.2.1", "Steve"), seconds(0));
}

// An attempt is suspect while its name or its address has failures that have not refilled yet;
// the caller checks suspects apart.
TEST(LoginThrottle, RecentFailuresMakeAnAttemptSuspect) {
  ThrottleClock clock;
  core::LoginThrottle t(10, clock.Fn());
  auto first = t.Admit("203.0.113.1", "victim");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Suspect());
  // While the first is being checked its failure is held: the next one is suspect.
  auto second = t.Admit("203.0.113.1", "other");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Suspect());
  auto byName = t.Admit("198.51.100.1", "victim");
  ASSERT_TRUE(byName);
  EXPECT_TRUE(byName->Suspect());
  auto clean = t.Admit("198.51.100.2", "player");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->Suspect());
  // A success gives its failure back: nothing of it makes the next attempt suspect.
  clean->Succeeded();
  auto again = t.Admit("198.51.100.2", "player");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Suspect());
  again->Succeeded();
  // Failures refill: a minute later the address and the name are clean again.
  clock.Advance(seconds(60));
  auto later = t.Admit("203.0.113.1", "victim");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->Suspect());
  // With the throttle off nothing is.
  core::LoginThrottle off(0);
  ASSERT_TRUE(failTimes(off, 5, "203.0.113.1", "victim"));
  auto offTicket = off.Admit("203.0.113.1", "victim");
  ASSERT_TRUE(offTicket);
  EXPECT_FALSE(offTicket->Suspect());
}

TEST(LoginThrottle, RefusedAttemptsCostNothingAndTheLongerWaitCounts) {
  ThrottleClock clock;
  core::LoginThrottle t(3, clock.Fn());
  ASSERT_TRUE(failTimes(t, 3, "192.0.2.1", "Steve"));
  // Refused for the name: the other address keeps its allowance.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(refusal(t, "192.0.2.2", "Steve"), seconds(20));
  EXPECT_EQ(refusal(t, "192.0.2.2", "Alex"), seconds(0));
  // The first address is spent too (15 a minute: one every 4 s).
  EXPECT_EQ(t.Wait("192.0.2.1", "Bob"), seconds(4));
  EXPECT_EQ(t.Wait("192.0.2.1", "Steve"), seconds(20));
}

TEST(LoginThrottle, IPv6ClientsCountByTheirSlash64) {
  ThrottleClock clock;
  core::LoginThrottle t(2, clock.Fn());
  EXPECT_EQ(refusal(t, "2001:db8:1:2::1", "a"), seconds(0));
  EXPECT_EQ(refusal(t, "2001:db8:1:2:ffff:ffff:ffff:ffff", "b"), seconds(0));
  EXPECT_NE(refusal(t, "2001:db8:1:2::99", "c"), seconds(0));
  EXPECT_EQ(refusal(t, "2001:db8:1:3::1", "c"), seconds(0));
  // IPv4 addresses stay whole.
  EXPECT_EQ(refusal(t, "192.0.2.1", "d"), seconds(0));
  EXPECT_EQ(refusal(t, "192.0.2.1", "e"), seconds(0));
  EXPECT_NE(refusal(t, "192.0.2.1", "f"), seconds(0));
  EXPECT_EQ(refusal(t, "192.0.2.2", "f"), seconds(0));
}

TEST(LoginThrottle, TheSettingIsAWholeNumber) {
  struct Case {
    std::string Text;
    unsigned Want;  // 0 with Refused: refused
    bool Refused;
  } cases[] = {
      {"", core::DefaultLoginFailuresPerMinute, false},
      {"0", 0, false},
      {"25", 25, false},
      {"1000000", 1000000, false},
      {"ten", 0, true},
      {"-1", 0, true},
      {" 5", 0, true},
      {"5 ", 0, true},
      {"1.5", 0, true},
      {"1000001", 0, true},
      {"99999999999999999999", 0, true},
  };
  for (const auto& c : cases) {
    auto n = core::ParseLoginFailuresPerMinute(c.Text);
    if (c.Refused) {
      ASSERT_FALSE(n) << c.Text;
      EXPECT_EQ(n.error().Text(), "not a whole number from 0 to 1000000: \"" + c.Text + "\"");
    } else {
      ASSERT_TRUE(n) << c.Text;
      EXPECT_EQ(*n, c.Want);
    }
  }
}

TEST(LoginThrottle, ZeroTurnsItOff) {
  core::LoginThrottle t(0);
  EXPECT_FALSE(t.Enabled());
  EXPECT_TRUE(failTimes(t, 1000, "192.0.2.1", "Steve"));
  EXPECT_EQ(t.Wait("192.0.2.1", "Steve"), seconds(0));
}

// Long names count by their first bytes; the number of names and addresses tracked is bounded,
// the one that failed least recently forgotten first.
TEST(LoginThrottle, WhatItTracksIsBounded) {
  ThrottleClock clock;
  core::LoginThrottle t(1, clock.Fn());
  std::string longName(core::LoginNameKeyBytes, 'x');
  ASSERT_EQ(refusal(t, "", longName + "first"), seconds(0));
  EXPECT_NE(refusal(t, "", longName + "second"), seconds(0));

  ASSERT_EQ(refusal(t, "", "second-oldest"), seconds(0));
  for (std::size_t i = 0; i + 2 < core::LoginThrottleMaxTracked; ++i)
    ASSERT_EQ(refusal(t, "", "filler" + std::to_string(i)), seconds(0));
  // Full, and all are still refused; one more name pushes out the long one.
  EXPECT_NE(refusal(t, "", longName), seconds(0));
  EXPECT_NE(refusal(t, "", "second-oldest"), seconds(0));
  ASSERT_EQ(refusal(t, "", "newcomer"), seconds(0));
  EXPECT_NE(refusal(t, "", "filler0"), seconds(0));
  EXPECT_EQ(refusal(t, "", longName), seconds(0));  // pushes out "second-oldest"
  EXPECT_EQ(refusal(t, "", "second-oldest"), seconds(0));
}

}  // namespace
