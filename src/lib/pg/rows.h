#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/time.h"
#include "lib/base/uuid.h"

struct pg_result;

namespace pg {

namespace detail {

struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

// One field of a result in binary format.
struct Field {
  unsigned Oid;
  const char* Data;  // nullptr for NULL
  int Size;
};

base::Result<> decode(const Field& f, std::int64_t& out);
base::Result<> decode(const Field& f, bool& out);
base::Result<> decode(const Field& f, double& out);
base::Result<> decode(const Field& f, std::string& out);
base::Result<> decode(const Field& f, base::Uuid& out);
base::Result<> decode(const Field& f, base::Timestamp& out);
base::Error rangeError(const Field& f, std::int64_t v);

template <std::integral I>
requires(!std::same_as<I, bool> &&
         !std::same_as<I, std::int64_t>) base::Result<> decode(const Field& f, I& out) {
  std::int64_t v = 0;
  if (auto r = decode(f, v); !r) return r;
  if (!std::in_range<I>(v)) return base::Fail(rangeError(f, v));
  out = static_cast<I>(v);
  return {};
}

template <class T>
base::Result<> decode(const Field& f, std::optional<T>& out) {
  if (f.Data == nullptr) {
    out.reset();
    return {};
  }
  T v{};
  if (auto r = decode(f, v); !r) return r;
  out = std::move(v);
  return {};
}

// Reads the row's fields into targets of the given types, one per column, in column order.
class RowReader {
 public:
  RowReader(const pg_result* res, int row) : res_(res), row_(row) {}

  template <class... T>
  base::Result<> Scan(T&... targets) const {
    if (auto r = checkCount(sizeof...(T)); !r) return r;
    int col = 0;
    base::Result<> result;
    ((result = scanOne(col++, targets)) && ...);
    return result;
  }

 private:
  template <class T>
  base::Result<> scanOne(int col, T& target) const {
    if (auto r = decode(field(col), target); !r) return base::Fail(columnError(col, r.error()));
    return {};
  }
  Field field(int col) const;
  base::Result<> checkCount(std::size_t targets) const;
  base::Error columnError(int col, const base::Error& cause) const;

  const pg_result* res_;
  int row_;
};

}  // namespace detail

// The first row of a single-row query. Reading it fails for a NULL into a non-optional target,
// for a value that does not fit its target, and for a column type the target cannot hold.
//
// Targets: any integer type (from smallint, integer, bigint, oid), bool, double (real, double
// precision), std::string (text types, bytea, json/jsonb, and uuid in its canonical form),
// base::Uuid (uuid, or text holding one), base::Timestamp (timestamptz in the local zone,
// timestamp and date as UTC), and std::optional of any of these for NULL.
class Row {
 public:
  explicit Row(detail::ResultPtr res) : res_(std::move(res)) {}

  template <class... T>
  base::Result<> Scan(T&... targets) const {
    return detail::RowReader(res_.get(), 0).Scan(targets...);
  }

 private:
  detail::ResultPtr res_;
};

// All rows of a query, read one by one: while (rows.Next()) rows.Scan(...).
class Rows {
 public:
  explicit Rows(detail::ResultPtr res);

  // Moves to the next row; false after the last one.
  bool Next() { return ++current_ < count_; }

  template <class... T>
  base::Result<> Scan(T&... targets) const {
    return detail::RowReader(res_.get(), current_).Scan(targets...);
  }

  int Size() const { return count_; }

 private:
  detail::ResultPtr res_;
  int count_ = 0;
  int current_ = -1;
};

// The completion tag of a statement, such as "UPDATE 1" or "INSERT 0 1".
class CommandTag {
 public:
  CommandTag() = default;
  explicit CommandTag(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // The tag's trailing number (rows changed, inserted, selected or copied); 0 when there is none.
  std::int64_t RowsAffected() const;

 private:
  std::string text_;
};

}  // namespace pg
