/*
 * Turns a Value into the bytes libpq sends for a statement parameter or a COPY field. encode
 * branches on the value's kind, then on the target type: binary where a form exists here, else
 * text if the caller allows it. The Encoded it returns owns nothing; its Data points into the
 * Scratch, at the Value's own bytes or at a literal. So the Value must stay alive, and the Scratch
 * must not be reset, until the bytes have been handed on.
 */
#include "lib/pg/codec.h"

#include <fmt/format.h>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "lib/base/time.h"

namespace pg::detail {

// encode sends these types as bare characters marked binary, with the length counted and no
// terminator. Jsonb is left out because its binary form has a leading version byte.
bool isTextType(unsigned t) {
  switch (t) {
    case oid::Text:
    case oid::Varchar:
    case oid::Bpchar:
    case oid::Name:
    case oid::Char:
    case oid::Unknown:
    case oid::Json:
    case oid::Xml:
      return true;
    default:
      return false;
  }
}

std::string typeName(unsigned t) {
  switch (t) {
    case oid::Bool:
      return "boolean";
    case oid::Bytea:
      return "bytea";
    case oid::Char:
      return "\"char\"";
    case oid::Name:
      return "name";
    case oid::Int8:
      return "bigint";
    case oid::Int2:
      return "smallint";
    case oid::Int4:
      return "integer";
    case oid::Text:
      return "text";
    case oid::Oid:
      return "oid";
    case oid::Json:
      return "json";
    case oid::Xml:
      return "xml";
    case oid::Float4:
      return "real";
    case oid::Float8:
      return "double precision";
    case oid::Unknown:
      return "unknown";
    case oid::Bpchar:
      return "character";
    case oid::Varchar:
      return "character varying";
    case oid::Date:
      return "date";
    case oid::Timestamp:
      return "timestamp";
    case oid::Timestamptz:
      return "timestamptz";
    case oid::Numeric:
      return "numeric";
    case oid::Uuid:
      return "uuid";
    case oid::Jsonb:
      return "jsonb";
    default:
      return fmt::format("type {}", t);
  }
}

char* Scratch::Alloc(std::size_t n) {
  // A request that does not fit gets a chunk of its own and leaves used_ alone, so later small
  // ones still go inline: with 250 of 256 bytes used, 10 bytes take a chunk and the next 6 fit. No
  // alignment is kept, so callers write single bytes or use memcpy.
  if (used_ + n <= sizeof inline_) {
    char* p = inline_ + used_;
    used_ += n;
    return p;
  }
  chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
  return chunks_.back().get();
}

namespace {

template <class T>
void putBig(char* p, T v) {
  using U = std::make_unsigned_t<T>;
  // The unsigned type keeps the sign out of the shifts. The highest byte goes first, as
  // PostgreSQL's binary formats want: an int16 of 258 becomes 01 02, and -2 becomes FF FE.
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<char>(u >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
Encoded fixed(Scratch& s, T v) {
  char* p = s.Alloc(sizeof(T));
  putBig(p, v);
  return {p, sizeof(T), false};
}

Encoded binaryView(std::string_view b) { return {b.data(), static_cast<int>(b.size()), false}; }

Encoded copyBinary(Scratch& s, std::string_view b) {
  char* p = s.Alloc(b.size());
  std::memcpy(p, b.data(), b.size());
  return {p, static_cast<int>(b.size()), false};
}

Encoded copyText(Scratch& s, std::string_view b) {
  char* p = s.Alloc(b.size() + 1);
  std::memcpy(p, b.data(), b.size());
  p[b.size()] = '\0';
  return {p, static_cast<int>(b.size()), true};
}

base::Error cannot(std::string_view what, unsigned t) {
  return base::Error(fmt::format("cannot encode {} as {}", what, typeName(t)));
}

base::Error outOfRange(std::int64_t v, unsigned t) {
  return base::Error(fmt::format("{} is out of range for {}", v, typeName(t)));
}

base::Result<Encoded> encodeInt(std::int64_t v, unsigned t, Scratch& s, bool textAllowed) {
  switch (t) {
    case oid::Int8:
      return fixed(s, v);
    case oid::Int4:
      if (!std::in_range<std::int32_t>(v)) return base::Fail(outOfRange(v, t));
      return fixed(s, static_cast<std::int32_t>(v));
    case oid::Int2:
      if (!std::in_range<std::int16_t>(v)) return base::Fail(outOfRange(v, t));
      return fixed(s, static_cast<std::int16_t>(v));
    case oid::Oid:
      if (!std::in_range<std::uint32_t>(v)) return base::Fail(outOfRange(v, t));
      return fixed(s, static_cast<std::uint32_t>(v));
    case oid::Float8:
      // The bits are taken as an integer because putBig shifts, which a double does not allow.
      // Integers beyond 2^53 may round here without an error: 9007199254740993 goes out as
      // 9007199254740992.
      return fixed(s, std::bit_cast<std::uint64_t>(static_cast<double>(v)));
    case oid::Float4:
      return fixed(s, std::bit_cast<std::uint32_t>(static_cast<float>(v)));
    default:
      break;
  }
  auto text = fmt::format("{}", v);
  // text is a local, so both paths copy it; a view would dangle on return. Types such as numeric
  // get this far and succeed only with textAllowed.
  if (isTextType(t)) return copyBinary(s, text);
  if (textAllowed) return copyText(s, text);
  return base::Fail(cannot("an integer", t));
}

base::Result<Encoded> encodeText(std::string_view v, unsigned t, Scratch& s, bool textAllowed) {
  // The view points at the caller's bytes. For bytea they are taken as raw content, with no hex or
  // escape notation read from them.
  if (isTextType(t) || t == oid::Bytea) return binaryView(v);
  if (t == oid::Jsonb) {
    char* p = s.Alloc(v.size() + 1);
    p[0] = 1;  // jsonb's binary form: a version byte, then the text
    std::memcpy(p + 1, v.data(), v.size());
    return Encoded{p, static_cast<int>(v.size() + 1), false};
  }
  // With textAllowed the server parses the uuid itself; a COPY field has no such way out and is
  // converted here.
  if (t == oid::Uuid && !textAllowed) {
    auto u = base::Uuid::Parse(v);
    if (!u) return base::Fail(base::Wrap("cannot encode text as uuid", u.error()));
    return copyBinary(s, std::string_view(reinterpret_cast<const char*>(u->Bytes.data()), 16));
  }
  if (!textAllowed) return base::Fail(cannot("a text", t));
  // libpq reads text-format values up to their first NUL; one inside would silently cut them.
  if (v.find('\0') != std::string_view::npos)
    return base::Fail(
        base::Error(fmt::format("cannot encode a text with a NUL byte as {}", typeName(t))));
  return copyText(s, v);
}

base::Result<std::int64_t> pgMicros(const Value& v) {
  std::int64_t us = 0;
  // The built-ins return true on overflow, so a product or sum beyond int64 fails instead of
  // wrapping. One second and 500000 ns after the epoch gives 1000000 + 500 = 1000500; anything
  // below a microsecond is dropped.
  if (__builtin_mul_overflow(v.UnixSeconds() - kPgEpochUnix, std::int64_t{1'000'000}, &us) ||
      __builtin_add_overflow(us, v.Nanoseconds() / 1000, &us))
    return base::Fail("timestamp out of range");
  return us;
}

std::string rfc3339(const Value& v) {
  return base::FormatRFC3339(base::Timestamp{v.UnixSeconds(), v.Nanoseconds(), 0});
}

}  // namespace

base::Result<Encoded> encode(const Value& v, unsigned t, Scratch& s, bool textAllowed) {
  using K = Value::Kind;
  switch (v.GetKind()) {
    case K::Null:
      return Encoded{};
    case K::Int:
      return encodeInt(v.Int(), t, s, textAllowed);
    case K::Uint:
      // Values above 9223372036854775807 cannot pass through encodeInt, so they travel only as
      // digits. With textAllowed a numeric parameter can take them, and for a bigint one the
      // server decides.
      if (!std::in_range<std::int64_t>(v.Uint())) {
        if (isTextType(t) || textAllowed) {
          auto text = fmt::format("{}", v.Uint());
          return isTextType(t) ? copyBinary(s, text) : copyText(s, text);
        }
        return base::Fail(
            base::Error(fmt::format("{} is out of range for {}", v.Uint(), typeName(t))));
      }
      return encodeInt(static_cast<std::int64_t>(v.Uint()), t, s, textAllowed);
    case K::Bool:
      if (t == oid::Bool) return fixed(s, static_cast<std::uint8_t>(v.Bool() ? 1 : 0));
      if (isTextType(t)) return binaryView(v.Bool() ? "true" : "false");
      if (textAllowed) return copyText(s, v.Bool() ? "true" : "false");
      return base::Fail(cannot("a boolean", t));
    case K::Double:
      if (t == oid::Float8) return fixed(s, std::bit_cast<std::uint64_t>(v.Double()));
      if (t == oid::Float4)
        return fixed(s, std::bit_cast<std::uint32_t>(static_cast<float>(v.Double())));
      if (isTextType(t)) return copyBinary(s, fmt::format("{}", v.Double()));
      if (textAllowed) return copyText(s, fmt::format("{}", v.Double()));
      return base::Fail(cannot("a double", t));
    case K::Text:
      return encodeText(v.Text(), t, s, textAllowed);
    case K::Uuid: {
      std::string_view bytes(reinterpret_cast<const char*>(v.UuidBytes().data()), 16);
      if (t == oid::Uuid) return copyBinary(s, bytes);
      base::Uuid u{v.UuidBytes()};
      if (isTextType(t)) return copyBinary(s, u.String());
      if (textAllowed) return copyText(s, u.String());
      return base::Fail(cannot("a uuid", t));
    }
    case K::Timestamp: {
      if (t == oid::Timestamptz || t == oid::Timestamp) {
        auto us = pgMicros(v);
        if (!us) return base::Fail(us.error());
        return fixed(s, *us);
      }
      if (t == oid::Date) {
        // Division truncates towards zero, so times before 2000 need rounding down. Noon on
        // 1999-12-31 is -43200 seconds: the quotient is 0, the remainder is negative, and the
        // result is -1, the day before the epoch.
        std::int64_t days = (v.UnixSeconds() - kPgEpochUnix) / 86400;
        if ((v.UnixSeconds() - kPgEpochUnix) % 86400 < 0) --days;
        if (!std::in_range<std::int32_t>(days)) return base::Fail("date out of range");
        return fixed(s, static_cast<std::int32_t>(days));
      }
      if (isTextType(t)) return copyBinary(s, rfc3339(v));
      if (textAllowed) return copyText(s, rfc3339(v));
      return base::Fail(cannot("a timestamp", t));
    }
  }
  return base::Fail("unknown value kind");
}

}  // namespace pg::detail
