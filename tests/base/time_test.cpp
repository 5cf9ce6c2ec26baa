/*
 * Checks the RFC 3339 text of timestamps, local offsets around clock changes and the notation of
 * durations, each from a table of inputs and wanted results. The offset check changes TZ for its
 * whole process, so it runs in a death test's child and reports through its exit status.
 */
#include "lib/base/time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

TEST(Time, RFC3339) {
  base::Nanos noon = sys_days{2024y / March / 5} + 12h;
  // The explicit cases give UTC seconds, nanoseconds and an offset in seconds. Noon UTC with 2 *
  // 3600 prints as 14:00 and +02:00, with -(5 * 3600 + 30 * 60) = -19800 as 06:30 and -05:30.
  // Trailing zeros of the fraction are dropped: 10'000 ns gives .00001.
  struct Case {
    base::Timestamp T;
    const char* Want;
  } cases[] = {
      {base::Timestamp::Utc(noon), "2024-03-05T12:00:00Z"},
      {base::Timestamp::Utc(noon + 500ms), "2024-03-05T12:00:00.5Z"},
      {base::Timestamp::Utc(noon + 123456789ns), "2024-03-05T12:00:00.123456789Z"},
      {base::Timestamp{base::Timestamp::Utc(noon + 10us).UnixSeconds, 10'000, 2 * 3600}, "2024-03-05T14:00:00.00001+02:00"},
      {base::Timestamp{base::Timestamp::Utc(noon).UnixSeconds, 0, -(5 * 3600 + 30 * 60)}, "2024-03-05T06:30:00-05:30"},
      {base::Timestamp{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339(c.T), c.Want);
}

// Local offsets around transitions, in a process of its own with the zone set: one at a whole
// hour of UTC (Berlin, spring 2026) and one at half past (Lord Howe Island, October 2026), each
// asked in an order that would catch an hour remembered wrongly.
[[noreturn]] void checkLocalOffsets() {
  // Berlin moves from 3600 to 7200 at 01:00 UTC, Lord Howe from 37800 to 39600 at 15:30 UTC. There
  // the hour from 15:00 has both offsets, so one offset remembered for a whole UTC hour would
  // fail.
  struct Case {
    const char* Zone;
    sys_seconds At;
    int Want;
  } cases[] = {
      {"Europe/Berlin", sys_days{2026y / March / 29} + 30min, 3600},
      {"Europe/Berlin", sys_days{2026y / March / 29} + 59min + 59s, 3600},
      {"Europe/Berlin", sys_days{2026y / March / 29} + 1h, 7200},
      {"Europe/Berlin", sys_days{2026y / March / 29} + 59min + 59s, 3600},
      {"Europe/Berlin", sys_days{2026y / March / 29} + 1h + 30min, 7200},
      {"Australia/Lord_Howe", sys_days{2026y / October / 3} + 15h, 37800},
      {"Australia/Lord_Howe", sys_days{2026y / October / 3} + 15h + 29min + 59s, 37800},
      {"Australia/Lord_Howe", sys_days{2026y / October / 3} + 15h + 30min, 39600},
      {"Australia/Lord_Howe", sys_days{2026y / October / 3} + 15h + 10min, 37800},
      {"Australia/Lord_Howe", sys_days{2026y / October / 3} + 15h + 45min, 39600},
  };
  int failed = 0;
  const char* zone = "";
  for (const auto& c : cases) {
    // The zone is set only when it changes, so whatever is remembered between two cases of one
    // zone stays in place. tzset makes the C library read TZ again.
    if (std::string_view(zone) != c.Zone) {
      zone = c.Zone;
      setenv("TZ", zone, 1);
      tzset();
    }
    auto t = base::Timestamp::Local(c.At.time_since_epoch().count());
    if (t.OffsetSeconds != c.Want) {
      std::fprintf(stderr, "%s at %lld: offset %d, want %d\n", c.Zone,
                   static_cast<long long>(c.At.time_since_epoch().count()), t.OffsetSeconds,
                   c.Want);
      ++failed;
    }
  }
  std::exit(failed == 0 ? 0 : 1);
}

TEST(TimeDeathTest, LocalOffsetsAroundTransitions) {
  EXPECT_EXIT(checkLocalOffsets(), testing::ExitedWithCode(0), "");
}

TEST(Time, DurationNotation) {
  // Below a second the largest fitting unit is used, as in 1500ns = 1.5µs. From a minute up,
  // smaller units are written even when zero: 3601s is 1h0m1s.
  struct Case {
    nanoseconds D;
    const char* Want;
  } cases[] = {
      {0ns, "0s"},           {850ns, "850ns"},        {1500ns, "1.5µs"},
      {1000ns, "1µs"},       {12345678ns, "12.345678ms"}, {2ms, "2ms"},
      {1s, "1s"},            {62500ms, "1m2.5s"},     {3601s, "1h0m1s"},
      {1h, "1h0m0s"},        {1999999999ns, "1.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(c.D), c.Want) << c.D.count();
}

}  // namespace
