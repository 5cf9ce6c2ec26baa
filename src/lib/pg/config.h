#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace pg {

// Pool settings read from a connection string. The pool_* keys are ours, not libpq's: Parse
// takes them out of the string, in URL form (postgresql://...?pool_max_conns=8) and in
// keyword/value form (host=db pool_max_conns=8), and leaves the rest for libpq unchanged.
struct Config {
  // What libpq sees: the given string without its pool_* keys.
  std::string ConnString;
  // pool_max_conns; default max(4, hardware threads).
  int MaxConns = 4;
  // pool_min_conns: connections kept open even when idle; default 0.
  int MinConns = 0;
  // pool_max_conn_lifetime (and pool_max_conn_lifetime_jitter, a random extra of up to this
  // much per connection): a connection older than this is closed instead of reused.
  std::chrono::nanoseconds MaxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds MaxConnLifetimeJitter{0};
  // pool_max_conn_idle_time: an idle connection unused this long is closed (above MinConns).
  std::chrono::nanoseconds MaxConnIdleTime = std::chrono::minutes(30);
  // pool_health_check_period: how often idle connections are checked and MinConns restored.
  std::chrono::nanoseconds HealthCheckPeriod = std::chrono::minutes(1);

  // Durations are written like "90s", "1h30m", "250ms". A malformed string (libpq's rules for
  // the rest, ours for pool_*) fails; the error never repeats the string, which may hold a
  // password.
  static base::Result<Config> Parse(std::string_view connString);
};

}  // namespace pg
