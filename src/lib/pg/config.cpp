/*
 * Splits a connection string into pool settings and the part libpq is to see. Config::Parse picks
 * the URL or the keyword form by prefix; stripUrl and stripKeywords walk the settings, send pool_
 * keys through applyPoolKey and gather the others into ConnString. Only then does libpq's own
 * parser check the remainder, since it would reject the pool_ keys as unknown. Its parsed options
 * are thrown away, and ConnString stays text.
 */
#include "lib/pg/config.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace pg {

namespace {

using std::chrono::nanoseconds;

base::Error invalid(std::string_view why) {
  return base::Error(fmt::format("invalid connection string: {}", why));
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::optional<int> parseCount(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "8x";
  // a number too large for int fails through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Durations in the usual unit notation: "300ms", "1.5h", "1h30m", "0".
std::optional<nanoseconds> parseDuration(std::string_view s) {
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, double> units[] = {
      {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
  double total = 0;
  // Each round takes one number with its unit and adds it to the total: "1h30m" gives 3600e9 + 30
  // * 60e9 = 5.4e12 ns, the same as "1.5h". A sign is neither digit nor dot, so negative durations
  // fail.
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    if (n == 0) return std::nullopt;
    double number = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + n, number);
    if (ec != std::errc() || end != s.data() + n) return std::nullopt;
    s.remove_prefix(n);
    // The unit runs up to the next digit or dot and must match whole, so "5ms" is not taken for 5
    // m with something left over.
    std::size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    auto unit = std::find_if(std::begin(units), std::end(units),
                             [&](const auto& p) { return p.first == s.substr(0, u); });
    if (unit == std::end(units)) return std::nullopt;
    total += number * unit->second;
    s.remove_prefix(u);
  }
  // The limit lies just under the int64 maximum, about 9.22e18, beyond which the cast below would
  // be undefined.
  if (!std::isfinite(total) || total > 9.2e18) return std::nullopt;
  return nanoseconds(static_cast<std::int64_t>(total));
}

// Applies one pool_* setting.
base::Result<> applyPoolKey(Config& c, std::string_view key, std::string_view value) {
  auto count = [&](int& field, int min) -> base::Result<> {
    auto v = parseCount(value);
    if (!v || *v < min)
      return base::Fail(
          invalid(fmt::format("{}: \"{}\" is not an integer of at least {}", key, value, min)));
    field = *v;
    return {};
  };
  auto duration = [&](nanoseconds& field, bool positive) -> base::Result<> {
    auto v = parseDuration(value);
    // Tested after conversion, so "0.5ns", cut to 0, is refused where a positive duration is
    // needed.
    if (!v || (positive && v->count() <= 0))
      return base::Fail(invalid(
          fmt::format("{}: \"{}\" is not a {}duration", key, value, positive ? "positive " : "")));
    field = *v;
    return {};
  };
  if (key == "pool_max_conns") return count(c.MaxConns, 1);
  if (key == "pool_min_conns") return count(c.MinConns, 0);
  if (key == "pool_max_conn_lifetime") return duration(c.MaxConnLifetime, true);
  if (key == "pool_max_conn_lifetime_jitter") return duration(c.MaxConnLifetimeJitter, false);
  if (key == "pool_max_conn_idle_time") return duration(c.MaxConnIdleTime, true);
  if (key == "pool_health_check_period") return duration(c.HealthCheckPeriod, true);
  return base::Fail(invalid(fmt::format("unknown pool setting \"{}\"", key)));
}

bool isPoolKey(std::string_view key) { return key.starts_with("pool_"); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must be there: in "%4" i + 2 equals the size, 2, and the text is refused,
    // while "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// URL form: only the query string can hold pool_* keys.
base::Result<> stripUrl(std::string_view s, Config& c) {
  std::size_t q = s.find('?');
  if (q == std::string_view::npos) {
    c.ConnString = std::string(s);
    return {};
  }
  std::string out(s.substr(0, q));
  std::string_view query = s.substr(q + 1);
  // The first kept piece gets '?' and later ones '&', so "?pool_max_conns=8&sslmode=require" turns
  // into "?sslmode=require", and a query of nothing but pool keys leaves no '?' behind.
  char sep = '?';
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    // The key is decoded before the test, so "pool%5Fmax_conns" counts as a pool key too.
    auto key = percentDecode(piece.substr(0, eq));
    if (key && isPoolKey(*key)) {
      if (eq == std::string_view::npos)
        return base::Fail(invalid(fmt::format("missing value for \"{}\"", *key)));
      auto value = percentDecode(piece.substr(eq + 1));
      if (!value) return base::Fail(invalid(fmt::format("bad percent-encoding in \"{}\"", *key)));
      if (auto r = applyPoolKey(c, *key, *value); !r) return r;
    } else {
      // Everything else, malformed pieces included, is libpq's to judge.
      out += sep;
      out += piece;
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  c.ConnString = std::move(out);
  return {};
}

// Keyword/value form, tokenised as libpq does: key, optional blanks, '=', optional blanks, and
// a value that is either single-quoted or runs to the next blank, with backslash escapes.
base::Result<> stripKeywords(std::string_view s, Config& c) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t start = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    std::string_view key = s.substr(start, i - start);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=')
      return base::Fail(invalid(fmt::format("missing \"=\" after \"{}\"", key)));
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      while (true) {
        if (i == s.size()) return base::Fail(invalid("unterminated quoted string"));
        // An escaped quote is taken here, before the test for the closing one, so it does not end
        // the value.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[i + 1];
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          break;
        } else {
          value += s[i++];
        }
      }
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    if (isPoolKey(key)) {
      if (auto r = applyPoolKey(c, key, value); !r) return r;
    } else {
      if (!out.empty()) out += ' ';
      // The source slice is copied, not value, because libpq parses the string again and needs the
      // quotes and escapes.
      out += s.substr(start, i - start);
    }
  }
  c.ConnString = std::move(out);
  return {};
}

// The string with the password of a URL's user part masked, for libpq messages that quote it.
std::string redact(std::string_view s) {
  std::size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return std::string(s);
  std::size_t authStart = scheme + 3;
  std::size_t authEnd = s.find_first_of("/?", authStart);
  std::string_view auth = s.substr(
      authStart, authEnd == std::string_view::npos ? std::string_view::npos : authEnd - authStart);
  std::size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(s);
  std::size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, authStart + colon + 1));
  out += "xxxxx";
  out += s.substr(authStart + at);
  return out;
}

}  // namespace

base::Result<Config> Config::Parse(std::string_view connString) {
  Config c;
  // hardware_concurrency may return 0 when the count is unknown; the floor of 4 covers that. This
  // is set before the string is read, so that pool_max_conns overrides it.
  c.MaxConns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  bool url = connString.starts_with("postgresql://") || connString.starts_with("postgres://");
  if (auto r = url ? stripUrl(connString, c) : stripKeywords(connString, c); !r)
    return base::Fail(r.error());
  // Compared only once all keys are in, as the two may come in either order. The default counts
  // too: pool_min_conns=10 alone fails on a machine with 8 threads.
  if (c.MinConns > c.MaxConns)
    return base::Fail(invalid("pool_min_conns is greater than pool_max_conns"));

  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(c.ConnString.c_str(), &err);
  if (opts == nullptr) {
    std::string why = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    while (!why.empty() && isSpace(why.back())) why.pop_back();
    // An empty search text would match at every position, and the loop would not end.
    if (!c.ConnString.empty()) {
      std::string masked = redact(c.ConnString);
      // The search resumes after the inserted text, because masked equals ConnString when there
      // was nothing to mask and would be found again forever.
      for (std::size_t at = why.find(c.ConnString); at != std::string::npos;
           at = why.find(c.ConnString, at + masked.size()))
        why.replace(at, c.ConnString.size(), masked);
    }
    return base::Fail(invalid(why));
  }
  PQconninfoFree(opts);
  return c;
}

}  // namespace pg
