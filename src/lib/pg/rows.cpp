/*
 * Turns the binary cells of a libpq result into C++ values. RowReader::field describes a cell by
 * type OID, data pointer and length, and the decode overload for the target type checks for NULL,
 * then type and size, before it reads the bytes. checkCount makes sure there is a current row and
 * one target per column, which field does not check itself. Failures come back as errors, and
 * columnError adds the column's position and name. The pointers lead into the result, so it must
 * outlive every cell being read.
 */
#include "lib/pg/rows.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <bit>
#include <charconv>
#include <cstring>

#include "lib/pg/codec.h"

namespace pg {

namespace detail {

void ResultDeleter::operator()(pg_result* r) const { PQclear(r); }

namespace {

// Builds the value from network byte order, most significant byte first, on any host. Shifting in
// the unsigned type keeps negative values well defined: the bytes FF FE give 0xFFFE, which is -2
// as an int16.
template <class T>
T getBig(const char* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    u = static_cast<U>((u << 8) | static_cast<unsigned char>(p[i]));
  return static_cast<T>(u);
}

base::Error nullError() { return base::Error("cannot read NULL into a non-optional target"); }

base::Error typeError(const Field& f, std::string_view target) {
  return base::Error(fmt::format("cannot read {} into {}", typeName(f.Oid), target));
}

base::Error sizeError(const Field& f) {
  return base::Error(fmt::format("malformed {} value of {} bytes", typeName(f.Oid), f.Size));
}

std::string_view bytes(const Field& f) { return {f.Data, static_cast<std::size_t>(f.Size)}; }

}  // namespace

base::Error rangeError(const Field& f, std::int64_t v) {
  return base::Error(fmt::format("{} value {} is out of range for its target", typeName(f.Oid), v));
}

base::Result<> decode(const Field& f, std::int64_t& out) {
  if (f.Data == nullptr) return base::Fail(nullError());
  int want = 0;
  switch (f.Oid) {
    case oid::Int8:
      want = 8;
      break;
    case oid::Int4:
      want = 4;
      break;
    case oid::Int2:
      want = 2;
      break;
    case oid::Oid:
      want = 4;
      break;
    default:
      return base::Fail(typeError(f, "an integer"));
  }
  // getBig reads a fixed number of bytes whatever f.Size says, so a wrong size has to be refused
  // first.
  if (f.Size != want) return base::Fail(sizeError(f));
  switch (f.Oid) {
    case oid::Int8:
      out = getBig<std::int64_t>(f.Data);
      break;
    case oid::Int4:
      out = getBig<std::int32_t>(f.Data);
      break;
    case oid::Int2:
      out = getBig<std::int16_t>(f.Data);
      break;
    // Only oid::Oid gets here, as the first switch refused the rest. Reading it unsigned keeps FF
    // FF FF FF at 4294967295 instead of -1.
    default:
      out = getBig<std::uint32_t>(f.Data);
      break;
  }
  return {};
}

base::Result<> decode(const Field& f, bool& out) {
  if (f.Data == nullptr) return base::Fail(nullError());
  if (f.Oid != oid::Bool) return base::Fail(typeError(f, "a boolean"));
  if (f.Size != 1) return base::Fail(sizeError(f));
  out = f.Data[0] != 0;
  return {};
}

base::Result<> decode(const Field& f, double& out) {
  if (f.Data == nullptr) return base::Fail(nullError());
  if (f.Oid == oid::Float8 && f.Size == 8) {
    out = std::bit_cast<double>(getBig<std::uint64_t>(f.Data));
  } else if (f.Oid == oid::Float4 && f.Size == 4) {
    out = std::bit_cast<float>(getBig<std::uint32_t>(f.Data));
  } else if (f.Oid == oid::Float8 || f.Oid == oid::Float4) {
    return base::Fail(sizeError(f));
  } else {
    // Integer columns are accepted too, through the integer overload; values beyond 2^53 may be
    // rounded.
    std::int64_t i = 0;
    if (auto r = decode(f, i); !r) return base::Fail(typeError(f, "a double"));
    out = static_cast<double>(i);
  }
  return {};
}

base::Result<> decode(const Field& f, std::string& out) {
  if (f.Data == nullptr) return base::Fail(nullError());
  if (isTextType(f.Oid) || f.Oid == oid::Bytea) {
    out.assign(f.Data, f.Size);
  } else if (f.Oid == oid::Jsonb) {
    // Binary jsonb is a version byte, 1, followed by the JSON text: 01 7B 7D yields {}.
    if (f.Size < 1 || f.Data[0] != 1) return base::Fail(sizeError(f));
    out.assign(f.Data + 1, f.Size - 1);
  } else if (f.Oid == oid::Uuid) {
    base::Uuid u;
    if (auto r = decode(f, u); !r) return r;
    out = u.String();
  } else {
    return base::Fail(typeError(f, "a string"));
  }
  return {};
}

base::Result<> decode(const Field& f, base::Uuid& out) {
  if (f.Data == nullptr) return base::Fail(nullError());
  if (f.Oid == oid::Uuid) {
    if (f.Size != 16) return base::Fail(sizeError(f));
    std::memcpy(out.Bytes.data(), f.Data, 16);
    return {};
  }
  if (!isTextType(f.Oid)) return base::Fail(typeError(f, "a uuid"));
  auto u = base::Uuid::Parse(bytes(f));
  if (!u) return base::Fail(u.error());
  out = *u;
  return {};
}

base::Result<> decode(const Field& f, base::Timestamp& out) {
  if (f.Data == nullptr) return base::Fail(nullError());
  if (f.Oid == oid::Timestamptz || f.Oid == oid::Timestamp) {
    if (f.Size != 8) return base::Fail(sizeError(f));
    std::int64_t us = getBig<std::int64_t>(f.Data);
    // PostgreSQL sends infinity and -infinity as the largest and smallest integer.
    if (us == std::numeric_limits<std::int64_t>::max() ||
        us == std::numeric_limits<std::int64_t>::min())
      return base::Fail("cannot read an infinite timestamp");
    // Division truncates toward zero, so a time before the epoch needs a borrow to keep the
    // fraction non-negative: -1 microsecond gives 0 and -1, which becomes -1 second and 999999
    // microseconds.
    std::int64_t secs = us / 1'000'000, rem = us % 1'000'000;
    if (rem < 0) {
      rem += 1'000'000;
      --secs;
    }
    secs += kPgEpochUnix;
    auto nanos = static_cast<std::int32_t>(rem * 1000);
    // The database client gives zone-aware instants in the process's zone, others as UTC.
    if (f.Oid == oid::Timestamptz)
      out = base::Timestamp::Local(secs, nanos);
    else
      out = base::Timestamp{secs, nanos, 0};
    return {};
  }
  if (f.Oid == oid::Date) {
    if (f.Size != 4) return base::Fail(sizeError(f));
    std::int32_t days = getBig<std::int32_t>(f.Data);
    if (days == std::numeric_limits<std::int32_t>::max() ||
        days == std::numeric_limits<std::int32_t>::min())
      return base::Fail("cannot read an infinite date");
    // Widening comes before the multiplication, since more than 24855 days in seconds would
    // overflow 32 bits.
    out = base::Timestamp{kPgEpochUnix + std::int64_t{days} * 86400, 0, 0};
    return {};
  }
  return base::Fail(typeError(f, "a timestamp"));
}

// A null data pointer marks SQL NULL. libpq returns an empty string for it, so without PQgetisnull
// it would look like an empty value.
Field RowReader::field(int col) const {
  auto* res = const_cast<PGresult*>(res_);
  if (PQgetisnull(res, row_, col)) return {PQftype(res, col), nullptr, 0};
  return {PQftype(res, col), PQgetvalue(res, row_, col), PQgetlength(res, row_, col)};
}

base::Result<> RowReader::checkCount(std::size_t targets) const {
  int columns = PQnfields(res_);
  if (row_ < 0 || row_ >= PQntuples(res_)) return base::Fail("no current row to read");
  if (static_cast<std::size_t>(columns) != targets)
    return base::Fail(base::Error(
        fmt::format("the row has {} columns but {} targets were given", columns, targets)));
  return {};
}

base::Error RowReader::columnError(int col, const base::Error& cause) const {
  return base::Wrap(fmt::format("column {} (\"{}\")", col, PQfname(res_, col)), cause);
}

}  // namespace detail

// Members are initialised in declaration order, so res_ has to be declared before count_, which
// reads it.
Rows::Rows(detail::ResultPtr res) : res_(std::move(res)), count_(PQntuples(res_.get())) {}

// The count is the last word of the tag: "INSERT 0 5" gives 5, while "BEGIN" and "CREATE TABLE"
// give 0.
std::int64_t CommandTag::RowsAffected() const {
  std::size_t space = text_.rfind(' ');
  if (space == std::string::npos) return 0;
  std::int64_t n = 0;
  const char* first = text_.data() + space + 1;
  const char* last = text_.data() + text_.size();
  auto [end, ec] = std::from_chars(first, last, n);
  // The whole word must be a number that fits; a partial parse or an overflow counts as 0.
  if (ec != std::errc() || end != last) return 0;
  return n;
}

}  // namespace pg
