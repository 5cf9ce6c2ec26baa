/*
 * Converts JSON strings into text, timestamps and UUIDs, and builds the failure texts that the
 * decoding templates share. The three decoders follow one pattern: null succeeds and leaves the
 * target alone, a value that is not a string is a type error, and the target is assigned only once
 * conversion has succeeded. Failures name their field by following the chain of Path nodes up to
 * the root. Key matching is here too, as the fallback for names that have no exact match.
 */
#include "lib/json/decode.h"

#include <chrono>
#include <optional>

namespace json {

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  // Reached only if kind() is none of the listed enumerators.
  return "value";
}

}  // namespace json

namespace json::detail {

namespace {

// Recurses to the root before writing, so outer names come first: Key "port" under Parent "server"
// gives "server.port". List elements and map entries add no node of their own.
void appendPath(std::string& out, const Path* path) {
  if (path == nullptr) return;
  appendPath(out, path->Parent);
  if (path->Parent != nullptr) out += '.';
  out += path->Key;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads exactly `n` decimal digits at s[pos].
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checking the range here lets callers ask for any column of a short text and get nullopt
  // instead of reading past its end.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// RFC 3339 date and time with an optional fraction (digits beyond nanoseconds are dropped) and a
// zone of Z or +hh:mm / -hh:mm.
std::optional<base::Timestamp> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read from columns 17 and 18, so the text has at least 19 characters and these
  // indexes exist.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                     std::chrono::day(unsigned(*day))};
  // ok() knows month lengths and leap years, so February 30 fails. A leap second written as 60
  // fails too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0 and further ones add nothing.
    int scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // `om` having a value proves that the text reaches pos + 6, so s[pos + 3] may be read; keep
    // that test first.
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text fail.
  if (pos != s.size()) return std::nullopt;
  // Computed in 64 bits, since seconds for four-digit years exceed 32. Subtracting the offset
  // gives UTC: 1970-01-01T01:00:00+01:00 has local 3600 and offset 3600, hence 0. The offset is
  // stored beside it.
  std::int64_t local = sys_days(ymd).time_since_epoch().count() * std::int64_t{86400} +
                       *hour * 3600 + *minute * 60 + *second;
  return base::Timestamp{local - offset, nanos, offset};
}

}  // namespace

// A null `path` means the document's root, which has no field name. A nested failure reads "json:
// cannot unmarshal string into field server.port of type int32".
base::Error typeError(const boost::json::value& v, std::string_view type, const Path* path) {
  std::string text = "json: cannot unmarshal ";
  text += KindName(v);
  if (path != nullptr) {
    text += " into field ";
    appendPath(text, path);
  } else {
    text += " into value";
  }
  text += " of type ";
  text += type;
  return base::Error(std::move(text));
}

// For values of the right JSON type whose content is unusable; at the root the field part is left
// out.
base::Error valueError(std::string_view what, const Path* path) {
  std::string text = "json: ";
  if (path != nullptr) {
    text += "field ";
    appendPath(text, path);
    text += ": ";
  }
  text += what;
  return base::Error(std::move(text));
}

// Used for map keys, which have no decodeString call to repair them.
std::string validText(std::string_view s) {
  return IsValidUtf8(s) ? std::string(s) : ToValidUtf8(s);
}

base::Result<void> decodeString(const boost::json::value& v, std::string& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(typeError(v, "string", path));
  const auto& s = v.get_string();
  std::string_view text(s.data(), s.size());
  if (IsValidUtf8(text))
    out.assign(text);
  else
    out = ToValidUtf8(text);
  return {};
}

base::Result<void> decodeTimestamp(const boost::json::value& v, base::Timestamp& out,
                                   const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(typeError(v, "timestamp", path));
  const auto& s = v.get_string();
  auto t = parseRFC3339(std::string_view(s.data(), s.size()));
  if (!t)
    return base::Fail(valueError("cannot parse \"" + std::string(s) + "\" as RFC 3339", path));
  out = *t;
  return {};
}

base::Result<void> decodeUuid(const boost::json::value& v, base::Uuid& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(typeError(v, "uuid", path));
  const auto& s = v.get_string();
  auto u = base::Uuid::Parse(std::string_view(s.data(), s.size()));
  // The parser's own message is kept and gains the field name.
  if (!u) return base::Fail(valueError(u.error().Text(), path));
  out = *u;
  return {};
}

// Two indexes are needed because one key letter may match two or three input bytes, so the lengths
// can differ on a match. A multi-byte sequence cut short at the end compares unequal, as substr
// clamps.
bool foldedEqual(std::string_view in, std::string_view key) {
  std::size_t i = 0, j = 0;
  for (; i < in.size() && j < key.size(); ++j) {
    char k = lower(key[j]);
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (lower(static_cast<char>(c)) != k) return false;
      ++i;
    } else if (k == 's' && in.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (k == 'k' && in.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  // Both must be used up, or "id" would match "idx".
  return i == in.size() && j == key.size();
}

}  // namespace json::detail
