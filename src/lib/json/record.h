#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// A record's JSON form is one field table, declared once next to the record, which drives both
// encoding and decoding:
//
//   template <>
//   inline constexpr auto json::FieldsOf<models::ManifestEntry> = json::Fields(
//       json::Field("path", &models::ManifestEntry::Path),
//       json::Field("hash", &models::ManifestEntry::Hash),
//       json::Field("size", &models::ManifestEntry::Size));
//
// The specialisation is written outside the record's namespace (C++ allows it only in an
// enclosing one). Members are written in table order; fields missing from the table are neither
// written nor read.
namespace json {

enum class Flags : unsigned {
  None = 0,
  // Leave the member out when its value is empty: "", 0, false, an empty list or map, an absent
  // optional, a null JSON value. Nested records, timestamps and UUIDs are never left out.
  OmitEmpty = 1,
  // Write an empty list as null: repositories return an empty list for "absent".
  NullWhenEmpty = 2,
};
constexpr Flags operator|(Flags a, Flags b) {
  return static_cast<Flags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Has(Flags set, Flags f) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(f)) != 0;
}
inline constexpr Flags OmitEmpty = Flags::OmitEmpty;
inline constexpr Flags NullWhenEmpty = Flags::NullWhenEmpty;

template <class C, class M>
struct FieldDef {
  using Member = M;
  std::string_view Key;
  M C::*Ptr;
  Flags Options;
};

// Keys are written without escaping, so they must be plain printable ASCII.
template <class C, class M>
consteval FieldDef<C, M> Field(std::string_view key, M C::*ptr, Flags options = Flags::None) {
  if (key.empty()) throw "json::Field: empty key";
  for (char c : key) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      throw "json::Field: key needs escaping";
  }
  return {key, ptr, options};
}

template <class... F>
struct FieldList {
  std::tuple<F...> Items;
  static constexpr std::size_t Size = sizeof...(F);
};

template <class... F>
consteval FieldList<F...> Fields(F... fields) {
  return {{fields...}};
}

// The fields of `a`, then those of `b`: the table of a record that shows another record's
// fields and a few more, declared once. Fields of a base record are fields of a record derived
// from it, so `Concat(FieldsOf<Base>, Fields(Field("extra", &Derived::Extra)))` serves Derived.
template <class... A, class... B>
consteval FieldList<A..., B...> Concat(FieldList<A...> a, FieldList<B...> b) {
  return {std::tuple_cat(a.Items, b.Items)};
}

struct NotARecord {};

// Specialised once per record (see above).
template <class T>
inline constexpr auto FieldsOf = NotARecord{};

template <class T>
concept Record = !std::is_same_v<std::remove_cvref_t<decltype(FieldsOf<T>)>, NotARecord>;

// A type with a JSON form of its own that is not a record (for example text or an object, as the
// sender chose) specialises Codec with
//   static void Encode(std::string& out, const T& v);
//   static base::Result<void> Decode(const boost::json::value& v, T& out);
// and optionally `static bool IsEmpty(const T&)` for OmitEmpty. Either direction may be left out
// when it is never used.
template <class T>
struct Codec {};

namespace detail {

// Returns fn(field) for the field at runtime index i, or R{} when there is none.
template <class R, class List, class Fn, std::size_t... I>
constexpr R visitField(const List& list, std::size_t i, Fn&& fn, std::index_sequence<I...>) {
  R r{};
  (void)((i == I ? (r = fn(std::get<I>(list.Items)), true) : false) || ...);
  return r;
}

}  // namespace detail

}  // namespace json
