#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/time.h"
#include "lib/base/uuid.h"

namespace pg {

// One statement parameter or COPY field. It is encoded only once the server has said which type
// the parameter has, so an integer binds to smallint, integer or bigint alike, and a text to any
// type the server can read from text. Text is referenced, not copied: it must outlive the
// operation, which the arguments of a co_awaited call always do.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Int, Uint, Bool, Double, Text, Uuid, Timestamp };

  Value() : kind_(Kind::Null), int_(0) {}
  Value(std::nullopt_t) : Value() {}
  Value(std::nullptr_t) : Value() {}
  Value(bool b) : kind_(Kind::Bool), bool_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      int_ = i;
    } else {
      kind_ = Kind::Uint;
      uint_ = i;
    }
  }
  Value(double d) : kind_(Kind::Double), double_(d) {}
  Value(float f) : kind_(Kind::Double), double_(f) {}
  Value(std::string_view s) : kind_(Kind::Text), text_{s.data(), s.size()} {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value() {
    if (s != nullptr) {
      kind_ = Kind::Text;
      text_ = {s, std::strlen(s)};
    }
  }
  Value(const base::Uuid& u) : kind_(Kind::Uuid), uuid_(u.Bytes) {}
  Value(const base::Timestamp& t) : kind_(Kind::Timestamp), time_{t.UnixSeconds, t.Nanoseconds} {}
  template <class T>
  Value(const std::optional<T>& o) : Value() {
    if (o) *this = Value(*o);
  }

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  std::int64_t Int() const { return int_; }
  std::uint64_t Uint() const { return uint_; }
  bool Bool() const { return bool_; }
  double Double() const { return double_; }
  std::string_view Text() const { return {text_.Data, text_.Size}; }
  const std::array<std::uint8_t, 16>& UuidBytes() const { return uuid_; }
  std::int64_t UnixSeconds() const { return time_.Seconds; }
  std::int32_t Nanoseconds() const { return time_.Nanos; }

 private:
  Kind kind_;
  union {
    std::int64_t int_;
    std::uint64_t uint_;
    bool bool_;
    double double_;
    struct {
      const char* Data;
      std::size_t Size;
    } text_;
    std::array<std::uint8_t, 16> uuid_;
    struct {
      std::int64_t Seconds;
      std::int32_t Nanos;
    } time_;
  };
};

// The parameters of one statement; the common small counts live inline, without allocation.
class Values {
 public:
  Values() = default;
  template <class... A>
  explicit Values(const A&... args) {
    if constexpr (sizeof...(A) > kInline) heap_.reserve(sizeof...(A));
    (push(Value(args)), ...);
  }

  std::size_t size() const { return size_; }
  const Value& operator[](std::size_t i) const { return size_ <= kInline ? inline_[i] : heap_[i]; }

 private:
  static constexpr std::size_t kInline = 8;

  void push(const Value& v) {
    if (size_ < kInline) {
      inline_[size_] = v;
    } else {
      if (size_ == kInline) heap_.assign(inline_.begin(), inline_.end());
      heap_.push_back(v);
    }
    ++size_;
  }

  std::array<Value, kInline> inline_{};
  std::vector<Value> heap_;
  std::size_t size_ = 0;
};

// Rows for a binary COPY into the named columns, stored flat. Texts are copied in, so the rows
// do not depend on the lifetime of their sources.
//
//   pg::CopyRows rows({"modpack_id", "relative_path", "file_hash", "file_size", "download_url"});
//   for (const auto& f : files) rows.Add(id, f.RelativePath, f.FileHash, f.FileSize,
//   f.DownloadURL); auto n = co_await tx->CopyFrom(ctx, "modpack_files", rows);
class CopyRows {
 public:
  CopyRows(std::initializer_list<std::string_view> columns)
      : names_(columns.begin(), columns.end()), columns_(columns.size()) {}
  explicit CopyRows(std::span<const std::string_view> columns)
      : names_(columns.begin(), columns.end()), columns_(columns.size()) {}

  template <class... A>
  void Add(const A&... fields) {
    if (sizeof...(A) != columns_) {
      mismatch_ = true;
      return;
    }
    (values_.push_back(own(Value(fields))), ...);
  }
  void Reserve(std::size_t rows) { values_.reserve(rows * columns_); }

  const std::vector<std::string>& ColumnNames() const { return names_; }
  std::size_t Columns() const { return columns_; }
  std::size_t Size() const { return columns_ == 0 ? 0 : values_.size() / columns_; }
  // True when some Add had the wrong number of fields; the copy then fails without writing.
  bool Mismatch() const { return mismatch_; }
  const Value& At(std::size_t row, std::size_t column) const {
    return values_[row * columns_ + column];
  }

 private:
  Value own(const Value& v) {
    if (v.GetKind() != Value::Kind::Text) return v;
    std::string_view s = v.Text();
    if (s.size() > room_) {
      std::size_t size = std::max<std::size_t>(s.size(), 64 * 1024);
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = chunks_.back().get();
      room_ = size;
    }
    if (!s.empty()) std::memcpy(next_, s.data(), s.size());
    Value copy(std::string_view(next_, s.size()));
    next_ += s.size();
    room_ -= s.size();
    return copy;
  }

  std::vector<std::string> names_;
  std::size_t columns_;
  std::vector<Value> values_;
  bool mismatch_ = false;
  // Chunks never move, so the copied texts stay where the values point.
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace pg
