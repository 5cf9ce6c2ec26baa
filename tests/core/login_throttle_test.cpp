// The failed-login throttle on a clock of the test's own: allowances per login name and per
// address, their refill, what a refund gives back, and the bound on what it tracks.
#include "core/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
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

// Fails `n` attempts of `login` from `address`; false when one is refused.
bool failTimes(core::LoginThrottle& t, int n, std::string_view address, std::string_view login) {
  for (int i = 0; i < n; ++i)
    if (t.Admit(address, login)) return false;
  return true;
}

TEST(LoginThrottle, AccountAllowanceRefillsOverAMinute) {
  ThrottleClock clock;
  core::LoginThrottle t(10, clock.Fn());
  // Ten failures of one name, each from an address of its own.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(t.Admit("198.51.100." + std::to_string(i), "Steve"), std::nullopt) << i;
  // The eleventh is refused, from any address, under any letter case; one failure comes back
  // every 6 seconds.
  EXPECT_EQ(t.Admit("198.51.100.99", "Steve"), seconds(6));
  EXPECT_EQ(t.Admit("", "sTEVE"), seconds(6));
  EXPECT_EQ(t.Wait("203.0.113.1", "steve"), seconds(6));
  clock.Advance(seconds(4));
  EXPECT_EQ(t.Admit("198.51.100.99", "Steve"), seconds(2));
  clock.Advance(seconds(2));
  EXPECT_EQ(t.Wait("198.51.100.99", "Steve"), seconds(0));
  EXPECT_EQ(t.Admit("198.51.100.99", "Steve"), std::nullopt);
  EXPECT_EQ(t.Admit("198.51.100.99", "Steve"), seconds(6));
  // Other names are untouched.
  EXPECT_EQ(t.Admit("198.51.100.99", "Alex"), std::nullopt);
  // A minute refills the whole allowance, and no more.
  clock.Advance(seconds(600));
  EXPECT_TRUE(failTimes(t, 10, "", "Steve"));
  EXPECT_NE(t.Admit("", "Steve"), std::nullopt);
}

TEST(LoginThrottle, AddressAllowanceIsLargerButBurstsNoMore) {
  ThrottleClock clock;
  core::LoginThrottle t(10, clock.Fn());
  // Ten names from one address, at once: then the address is refused, for any name.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(t.Admit("192.0.2.7", "name" + std::to_string(i)), std::nullopt) << i;
  auto refused = t.Admit("192.0.2.7", "someone-else");
  ASSERT_NE(refused, std::nullopt);
  EXPECT_EQ(*refused, seconds(2));  // 50 a minute: one every 1.2 s, rounded up
  EXPECT_EQ(t.Admit("192.0.2.8", "someone-else"), std::nullopt);  // another address
  // Over a minute the address gets five times an account's allowance.
  int admitted = 0;
  for (int s = 0; s < 600; ++s) {
    clock.Advance(std::chrono::milliseconds(100));
    if (!t.Admit("192.0.2.7", "n" + std::to_string(s))) ++admitted;
  }
  EXPECT_GE(admitted, 49);
  EXPECT_LE(admitted, 51);
}

TEST(LoginThrottle, RefundGivesBackWhatTheAttemptHeld) {
  ThrottleClock clock;
  core::LoginThrottle t(3, clock.Fn());
  // Successful attempts hold nothing once refunded: any number of them.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(t.Admit("192.0.2.1", "Steve"), std::nullopt) << i;
    t.Refund("192.0.2.1", "Steve");
  }
  EXPECT_TRUE(failTimes(t, 3, "192.0.2.1", "Steve"));
  EXPECT_NE(t.Admit("192.0.2.1", "Steve"), std::nullopt);
  // A refund never raises an allowance above its size.
  t.Refund("192.0.2.9", "Alex");
  t.Refund("192.0.2.9", "Alex");
  EXPECT_TRUE(failTimes(t, 3, "192.0.2.9", "Alex"));
  EXPECT_NE(t.Admit("192.0.2.9", "Alex"), std::nullopt);
}

TEST(LoginThrottle, RefusedAttemptsCostNothingAndTheLongerWaitCounts) {
  ThrottleClock clock;
  core::LoginThrottle t(3, clock.Fn());
  ASSERT_TRUE(failTimes(t, 3, "192.0.2.1", "Steve"));
  // Refused for the name: the other address keeps its allowance.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(t.Admit("192.0.2.2", "Steve"), seconds(20));
  EXPECT_EQ(t.Admit("192.0.2.2", "Alex"), std::nullopt);
  // The first address is spent too (15 a minute: one every 4 s).
  EXPECT_EQ(t.Wait("192.0.2.1", "Bob"), seconds(4));
  EXPECT_EQ(t.Wait("192.0.2.1", "Steve"), seconds(20));
}

TEST(LoginThrottle, IPv6ClientsCountByTheirSlash64) {
  ThrottleClock clock;
  core::LoginThrottle t(2, clock.Fn());
  EXPECT_EQ(t.Admit("2001:db8:1:2::1", "a"), std::nullopt);
  EXPECT_EQ(t.Admit("2001:db8:1:2:ffff:ffff:ffff:ffff", "b"), std::nullopt);
  EXPECT_NE(t.Admit("2001:db8:1:2::99", "c"), std::nullopt);
  EXPECT_EQ(t.Admit("2001:db8:1:3::1", "c"), std::nullopt);
  // IPv4 addresses stay whole.
  EXPECT_EQ(t.Admit("192.0.2.1", "d"), std::nullopt);
  EXPECT_EQ(t.Admit("192.0.2.1", "e"), std::nullopt);
  EXPECT_NE(t.Admit("192.0.2.1", "f"), std::nullopt);
  EXPECT_EQ(t.Admit("192.0.2.2", "f"), std::nullopt);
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
  ASSERT_EQ(t.Admit("", longName + "first"), std::nullopt);
  EXPECT_NE(t.Admit("", longName + "second"), std::nullopt);

  ASSERT_EQ(t.Admit("", "second-oldest"), std::nullopt);
  for (std::size_t i = 0; i + 2 < core::LoginThrottleMaxTracked; ++i)
    ASSERT_EQ(t.Admit("", "filler" + std::to_string(i)), std::nullopt);
  // Full, and all are still refused; one more name pushes out the long one.
  EXPECT_NE(t.Admit("", longName), std::nullopt);
  EXPECT_NE(t.Admit("", "second-oldest"), std::nullopt);
  ASSERT_EQ(t.Admit("", "newcomer"), std::nullopt);
  EXPECT_NE(t.Admit("", "filler0"), std::nullopt);
  EXPECT_EQ(t.Admit("", longName), std::nullopt);  // pushes out "second-oldest"
  EXPECT_EQ(t.Admit("", "second-oldest"), std::nullopt);
}

}  // namespace
