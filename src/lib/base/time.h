#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant (Unix seconds and nanoseconds, wide enough for year 1) with the zone offset it
// carries. Values read from the database carry the process's local offset at that instant; a
// timestamp that was never set is 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr std::int64_t ZeroUnixSeconds = -62135596800;

  std::int64_t UnixSeconds = ZeroUnixSeconds;
  std::int32_t Nanoseconds = 0;  // 0 .. 999'999'999
  std::int32_t OffsetSeconds = 0;

  // The instant in the process's local zone (TZ), as the database client gives timestamps.
  static Timestamp Local(std::int64_t unixSeconds, std::int32_t nanoseconds = 0);
  static Timestamp Local(Nanos instant);
  static Timestamp Utc(Nanos instant);
  static Timestamp Now();

  bool IsZero() const { return UnixSeconds == ZeroUnixSeconds && Nanoseconds == 0; }
  bool operator==(const Timestamp&) const = default;  // same instant and same zone
};

// RFC 3339 with up to nine fraction digits (trailing zeros and a zero fraction dropped), zone
// "Z" for offset 0, else +hh:mm / -hh:mm.
std::string FormatRFC3339(const Timestamp& t);
void AppendRFC3339(std::string& out, const Timestamp& t);

// Duration notation of the request log: "0s", "850ns", "1.5µs", "12.345ms", "1m2.5s", "2h0m1s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
