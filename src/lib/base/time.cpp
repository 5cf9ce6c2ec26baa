/*
 * Turns instants into seconds, nanoseconds and a zone offset, and writes these and durations as
 * text. A chrono instant is split into whole seconds and a remainder; the local path then finds
 * the offset through a per-thread cache, while Utc stores 0. Formatting adds the stored offset to
 * reach wall-clock fields, so it needs no zone lookup. Timestamps and durations share the same
 * digit helpers for their fractions.
 */
#include "lib/base/time.h"

#include <ctime>
#include <fmt/format.h>

namespace base {

using namespace std::chrono;

namespace {

std::pair<std::int64_t, std::int32_t> split(Nanos instant) {
  // Rounding down, not toward zero, keeps the remainder within 0 to 999'999'999 before 1970 too:
  // -1 ns becomes second -1 and 999'999'999 ns.
  auto secs = floor<seconds>(instant);
  return {secs.time_since_epoch().count(), static_cast<std::int32_t>((instant - secs).count())};
}

}  // namespace

namespace {

std::int32_t localOffset(std::int64_t unixSeconds) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

Timestamp Timestamp::Local(std::int64_t unixSeconds, std::int32_t nanoseconds) {
  // localtime_r takes the C library's zone lock on every call, which threads formatting rows
  // queue on. Zone offsets change at most once within an hour, so an hour with the same offset
  // at its first and last second has it throughout: each thread keeps the last such hour.
  struct Hour {
    std::int64_t Start = 1, End = 0;
    std::int32_t Offset = 0;
  };
  thread_local Hour known;
  if (unixSeconds >= known.Start && unixSeconds < known.End)
    return {unixSeconds, nanoseconds, known.Offset};
  std::int32_t offset = localOffset(unixSeconds);
  // The double modulo rounds down for negative seconds as well: -1 leaves 3599, so its hour starts
  // at -3600. When the offset changes inside the hour, the cache keeps its earlier entry and the
  // call returns the offset just looked up.
  std::int64_t start = unixSeconds - (unixSeconds % 3600 + 3600) % 3600;
  if (localOffset(start) == offset && localOffset(start + 3599) == offset)
    known = {start, start + 3600, offset};
  return {unixSeconds, nanoseconds, offset};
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

// `v` in exactly `width` decimal digits (v fits).
void appendDigits(std::string& out, std::uint64_t v, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

// Appends "." and the digits of `frac` (of `width` digits, at most 9) without trailing zeros;
// nothing for 0.
void appendFraction(std::string& out, std::uint64_t frac, int width) {
  if (frac == 0) return;
  // The width shrinks with each zero dropped, so leading zeros survive: 50'000 of width 9 becomes
  // 5 of width 5, written .00005. A zero would never leave this loop.
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  out += '.';
  appendDigits(out, frac, width);
}

}  // namespace

void AppendRFC3339(std::string& out, const Timestamp& t) {
  sys_seconds local{seconds(t.UnixSeconds + t.OffsetSeconds)};
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  int year = int(ymd.year());
  // appendDigits has no sign and would keep just the low four digits, so other years take the
  // general formatter.
  if (year < 0 || year > 9999) {
    out += fmt::format("{:04}", year);
  } else {
    appendDigits(out, static_cast<unsigned>(year), 4);
  }
  out += '-';
  appendDigits(out, unsigned(ymd.month()), 2);
  out += '-';
  appendDigits(out, unsigned(ymd.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<unsigned>(hms.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(hms.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(hms.seconds().count()), 2);
  appendFraction(out, static_cast<std::uint64_t>(t.Nanoseconds), 9);
  if (t.OffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The magnitude is split, since the parts are printed as unsigned: -12600 gives 3 and 210 % 60
    // = 30, so -03:30.
    int off = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
    out += t.OffsetSeconds < 0 ? '-' : '+';
    appendDigits(out, static_cast<unsigned>(off / 3600), 2);
    out += ':';
    appendDigits(out, static_cast<unsigned>(off / 60 % 60), 2);
  }
}

std::string FormatRFC3339(const Timestamp& t) {
  std::string out;
  out.reserve(40);
  AppendRFC3339(out, t);
  return out;
}

std::string FormatDuration(nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Negating in unsigned arithmetic also covers the lowest int64 value, whose magnitude has no
  // int64 form.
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
    // Zero minutes are still written after hours: 7201 s gives 2h0m1s.
    if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
    out += fmt::format("{}", secs % 60);
    appendFraction(out, u % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

}  // namespace base
