#include "lib/base/time.h"

#include <ctime>
#include <fmt/format.h>

namespace base {

using namespace std::chrono;

namespace {

std::pair<std::int64_t, std::int32_t> split(Nanos instant) {
  auto secs = floor<seconds>(instant);
  return {secs.time_since_epoch().count(), static_cast<std::int32_t>((instant - secs).count())};
}

}  // namespace

Timestamp Timestamp::Local(std::int64_t unixSeconds, std::int32_t nanoseconds) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {unixSeconds, nanoseconds, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

Timestamp Timestamp::Local(Nanos instant) {
  auto [s, n] = split(instant);
  return Local(s, n);
}

Timestamp Timestamp::Utc(Nanos instant) {
  auto [s, n] = split(instant);
  return {s, n, 0};
}

Timestamp Timestamp::Now() {
  return Local(time_point_cast<nanoseconds>(system_clock::now()));
}

namespace {

// Appends "." and the digits of `frac` (of `width` digits) without trailing zeros; nothing for 0.
void appendFraction(std::string& out, std::uint64_t frac, int width) {
  if (frac == 0) return;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  out += '.';
  out += fmt::format("{:0{}}", frac, width);
}

}  // namespace

std::string FormatRFC3339(const Timestamp& t) {
  sys_seconds local{seconds(t.UnixSeconds + t.OffsetSeconds)};
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  appendFraction(out, static_cast<std::uint64_t>(t.Nanoseconds), 9);
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
    out += fmt::format("{}{:02}:{:02}", t.OffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string FormatDuration(nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (n < 0) out += '-';
  if (u < 1'000) {
    out += fmt::format("{}ns", u);
  } else if (u < 1'000'000) {
    out += fmt::format("{}", u / 1'000);
    appendFraction(out, u % 1'000, 3);
    out += "µs";
  } else if (u < 1'000'000'000) {
    out += fmt::format("{}", u / 1'000'000);
    appendFraction(out, u % 1'000'000, 6);
    out += "ms";
  } else {
    std::uint64_t secs = u / 1'000'000'000, hours = secs / 3600, minutes = secs / 60 % 60;
    if (hours > 0) out += fmt::format("{}h", hours);
    if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
    out += fmt::format("{}", secs % 60);
    appendFraction(out, u % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

}  // namespace base
