#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cmath>
#include <concepts>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"

// Reading JSON into records, by the rules for request bodies and outside documents:
// - a record reads from an object, or from null, which leaves it as it is;
// - member names match the table's keys regardless of letter case, an exact match first; members
//   are taken in order, so a later one overwrites an earlier one; unknown members are ignored;
// - a missing member, or null, leaves the field as it is (an optional, list, map or JSON value is
//   reset by null);
// - a value of the wrong JSON type fails: text for a number, a number for text, a fraction, an
//   exponent or an out-of-range number for an integer;
// - text with invalid UTF-8 arrives with U+FFFD in place of each bad byte.
namespace json {

template <class T>
base::Result<void> DecodeInto(const boost::json::value& v, T& out);

template <class T>
base::Result<T> Decode(const boost::json::value& v) {
  T out{};
  if (auto r = DecodeInto(v, out); !r) return base::Fail(r.error());
  return out;
}

// The first JSON value of `text` (the rest ignored), decoded.
template <class T>
base::Result<T> DecodeFirst(std::string_view text, std::size_t limit = Unlimited) {
  auto v = ParseFirst(text, limit);
  if (!v) return base::Fail(v.error());
  return Decode<T>(*v);
}

// `text` as exactly one JSON value, decoded.
template <class T>
base::Result<T> DecodeWhole(std::string_view text) {
  auto v = ParseWhole(text);
  if (!v) return base::Fail(v.error());
  return Decode<T>(*v);
}

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(const boost::json::value& v);

namespace detail {

// The field names leading to the value being decoded, for failure texts.
struct Path {
  const Path* Parent;
  std::string_view Key;
};

base::Error typeError(const boost::json::value& v, std::string_view type, const Path* path);
base::Error valueError(std::string_view text, const Path* path);

std::string validText(std::string_view s);
base::Result<void> decodeString(const boost::json::value& v, std::string& out, const Path* path);
base::Result<void> decodeTimestamp(const boost::json::value& v, base::Timestamp& out,
                                   const Path* path);
base::Result<void> decodeUuid(const boost::json::value& v, base::Uuid& out, const Path* path);

// Letter-case-insensitive key match as Unicode simple folding has it for ASCII keys: also "ſ"
// (U+017F) for s and the Kelvin sign (U+212A) for k.
bool foldedEqual(std::string_view input, std::string_view key);

template <class T>
concept HasDecodeCodec = requires(const boost::json::value& v, T& o) {
  { Codec<T>::Decode(v, o) } -> std::same_as<base::Result<void>>;
};

template <Integer I>
constexpr std::string_view integerName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 8) return "int64";
    if constexpr (sizeof(I) == 4) return "int32";
    if constexpr (sizeof(I) == 2) return "int16";
    return "int8";
  } else {
    if constexpr (sizeof(I) == 8) return "uint64";
    if constexpr (sizeof(I) == 4) return "uint32";
    if constexpr (sizeof(I) == 2) return "uint16";
    return "uint8";
  }
}

template <class T>
base::Result<void> decodeValue(const boost::json::value& v, T& out, const Path* path);

template <Record T>
std::size_t findField(std::string_view key) {
  constexpr auto& list = FieldsOf<T>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(list)>::Size;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, n>{f.Key...}; }, list.Items);
  for (std::size_t i = 0; i < n; ++i)
    if (keys[i] == key) return i;
  for (std::size_t i = 0; i < n; ++i)
    if (foldedEqual(key, keys[i])) return i;
  return n;
}

template <Record T>
base::Result<void> decodeRecord(const boost::json::value& v, T& out, const Path* path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Fail(typeError(v, "object", path));
  constexpr auto& list = FieldsOf<T>;
  constexpr std::size_t n = std::remove_cvref_t<decltype(list)>::Size;
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    std::size_t i = findField<T>(key);
    if (i == n) continue;
    auto r = visitField<base::Result<void>>(
        list, i,
        [&](const auto& field) -> base::Result<void> {
          Path sub{path, field.Key};
          return decodeValue(member.value(), out.*(field.Ptr), &sub);
        },
        std::make_index_sequence<n>{});
    if (!r) return r;
  }
  return {};
}

template <Integer I>
base::Result<void> decodeInteger(const boost::json::value& v, I& out, const Path* path) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      if (std::in_range<I>(v.get_int64())) {
        out = static_cast<I>(v.get_int64());
        return {};
      }
      break;
    case boost::json::kind::uint64:
      if (std::in_range<I>(v.get_uint64())) {
        out = static_cast<I>(v.get_uint64());
        return {};
      }
      break;
    case boost::json::kind::null:
      return {};
    default:
      break;
  }
  return base::Fail(typeError(v, integerName<I>(), path));
}

template <std::floating_point F>
base::Result<void> decodeFloat(const boost::json::value& v, F& out, const Path* path) {
  double d = 0;
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::int64:
      d = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      d = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::double_:
      d = v.get_double();
      break;
    default:
      return base::Fail(typeError(v, sizeof(F) == 4 ? "float32" : "float64", path));
  }
  // The parser turns a number beyond the range into infinity.
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<F>::max()))
    return base::Fail(typeError(v, sizeof(F) == 4 ? "float32" : "float64", path));
  out = static_cast<F>(d);
  return {};
}

template <class T>
base::Result<void> decodeValue(const boost::json::value& v, T& out, const Path* path) {
  if constexpr (HasDecodeCodec<T>) {
    return Codec<T>::Decode(v, out);
  } else if constexpr (std::same_as<T, std::string>) {
    return decodeString(v, out, path);
  } else if constexpr (std::same_as<T, bool>) {
    if (v.is_bool())
      out = v.get_bool();
    else if (!v.is_null())
      return base::Fail(typeError(v, "bool", path));
    return {};
  } else if constexpr (Integer<T>) {
    return decodeInteger(v, out, path);
  } else if constexpr (std::floating_point<T>) {
    return decodeFloat(v, out, path);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return decodeValue(v, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return base::Fail(typeError(v, "array", path));
    const auto& a = v.get_array();
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto r = decodeValue(a[i], out[i], path); !r) return r;
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return base::Fail(typeError(v, "object", path));
    for (const auto& member : v.get_object()) {
      typename T::mapped_type e{};
      if (auto r = decodeValue(member.value(), e, path); !r) return r;
      out.insert_or_assign(validText({member.key().data(), member.key().size()}), std::move(e));
    }
    return {};
  } else if constexpr (Record<T>) {
    return decodeRecord(v, out, path);
  } else if constexpr (std::same_as<T, base::Timestamp>) {
    return decodeTimestamp(v, out, path);
  } else if constexpr (std::same_as<T, base::Uuid>) {
    return decodeUuid(v, out, path);
  } else if constexpr (std::same_as<T, boost::json::value>) {
    out = v;
    return {};
  } else if constexpr (std::same_as<T, boost::json::object>) {
    if (v.is_null())
      out.clear();
    else if (v.is_object())
      out = v.get_object();
    else
      return base::Fail(typeError(v, "object", path));
    return {};
  } else if constexpr (std::same_as<T, boost::json::array>) {
    if (v.is_null())
      out.clear();
    else if (v.is_array())
      out = v.get_array();
    else
      return base::Fail(typeError(v, "array", path));
    return {};
  } else {
    static_assert(sizeof(T) == 0, "json: type without a JSON form (declare json::FieldsOf?)");
  }
}

}  // namespace detail

template <class T>
base::Result<void> DecodeInto(const boost::json::value& v, T& out) {
  return detail::decodeValue(v, out, nullptr);
}

}  // namespace json
