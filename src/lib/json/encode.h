/*
 * Turns typed C++ values into JSON text, choosing the form of each type at compile time. Encode
 * and EncodeTo hand the value to encodeValue, whose branches write scalars directly and recurse
 * into optionals, lists, maps and records. encodeRecord walks the FieldsOf table and calls
 * encodeValue again with each field's own flags. Everything is appended to one string passed down
 * by reference, so nested values need no temporary strings of their own.
 */
#pragma once

#include <boost/json/value.hpp>
#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/time.h"
#include "lib/base/uuid.h"
#include "lib/json/record.h"
#include "lib/json/text.h"

// Compact JSON as answers carry it: no blanks, members in table order, strings with answer
// escaping, integers without fraction, timestamps in RFC 3339, UUIDs in canonical form, an
// absent optional as null. No trailing line feed.
namespace json {

template <class T>
void EncodeTo(std::string& out, const T& v);

template <class T>
std::string Encode(const T& v) {
  std::string out;
  out.reserve(256);
  EncodeTo(out, v);
  return out;
}

// A top-level list; with NullWhenEmpty an empty one is written as null.
template <class T>
std::string EncodeList(const std::vector<T>& list, Flags options = Flags::None);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// bool and the character types are integral in C++, but they must not print as numbers here: bool
// has its own branch, and a lone char ends in the static_assert of encodeValue.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// Asks for Encode alone, so a Codec that offers only Decode does not match and the type falls
// through to the other branches.
template <class T>
concept HasEncodeCodec = requires(std::string& o, const T& v) {
  Codec<T>::Encode(o, v);
};

template <class T>
concept Text = std::same_as<T, std::string> || std::same_as<T, std::string_view>;

// Writes any JSON value; numbers as the encoder writes its own.
void appendJsonValue(std::string& out, const boost::json::value& v);
void appendJsonObject(std::string& out, const boost::json::object& o);
void appendJsonArray(std::string& out, const boost::json::array& a);

// Decides what OmitEmpty drops. A Codec's IsEmpty is asked first and overrides the built-in rules.
// An optional counts by presence, not content: one holding 0 is not empty and is written as 0.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else if constexpr (Text<T>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value ||
                       std::same_as<T, boost::json::object> ||
                       std::same_as<T, boost::json::array>) {
    return v.empty();
  } else if constexpr (std::same_as<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class T>
void encodeValue(std::string& out, const T& v, Flags options);

// The fold over the comma operator runs the inner lambda once per field, left to right, which is
// what gives table order.
template <Record T>
void encodeRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = v.*(field.Ptr);
              // Leaves only this field's lambda. It comes before the comma is written, so with the
              // first of three fields omitted the output still starts with the second key and no
              // stray comma.
              if (Has(field.Options, Flags::OmitEmpty) && isEmpty(member)) return;
              if (!first) out += ',';
              first = false;
              out += '"';
              out += field.Key;
              out += "\":";
              encodeValue(out, member, field.Options);
            }(),
            ...);
      },
      FieldsOf<T>.Items);
  out += '}';
}

// The order of the branches matters: a Codec comes first, so a type can replace the form it would
// otherwise get, even as a record.
template <class T>
void encodeValue(std::string& out, const T& v, Flags options) {
  if constexpr (HasEncodeCodec<T>) {
    Codec<T>::Encode(out, v);
  } else if constexpr (Text<T>) {
    AppendQuoted(out, v, Escaping::Answer);
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (Integer<T>) {
    // Room for any 64-bit value: the longest, -9223372036854775808, takes 20 characters. to_chars
    // adds no terminator, so the end comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::same_as<T, double>) {
    AppendDouble(out, v);
  } else if constexpr (std::same_as<T, float>) {
    AppendFloat(out, v);
  } else if constexpr (IsOptional<T>::value) {
    // The options pass through to the content, so an optional holding an empty list under
    // NullWhenEmpty gives null, just as an absent one does.
    if (v)
      encodeValue(out, *v, options);
    else
      out += "null";
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && Has(options, Flags::NullWhenEmpty)) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      // The flags belong to the field, not to its elements: in a list of lists under
      // NullWhenEmpty, an empty inner list is still written as [].
      encodeValue(out, e, Flags::None);
    }
    out += ']';
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty() && Has(options, Flags::NullWhenEmpty)) {
      out += "null";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out += ',';
      first = false;
      AppendQuoted(out, key, Escaping::Answer);
      out += ':';
      encodeValue(out, e, Flags::None);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    encodeRecord(out, v);
  } else if constexpr (std::same_as<T, base::Timestamp>) {
    out += '"';
    base::AppendRFC3339(out, v);
    out += '"';
  } else if constexpr (std::same_as<T, base::Uuid>) {
    out += '"';
    out += v.String();
    out += '"';
  } else if constexpr (std::same_as<T, boost::json::value>) {
    appendJsonValue(out, v);
  } else if constexpr (std::same_as<T, boost::json::object>) {
    appendJsonObject(out, v);
  } else if constexpr (std::same_as<T, boost::json::array>) {
    appendJsonArray(out, v);
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated for an
    // unsupported type; a plain false could be rejected for the template itself.
    static_assert(sizeof(T) == 0, "json: type without a JSON form (declare json::FieldsOf?)");
  }
}

}  // namespace detail

template <class T>
void EncodeTo(std::string& out, const T& v) {
  // Lets string literals through: for "abc", T is char[4], which no branch of encodeValue accepts,
  // so it is viewed as text first. A char pointer must not be null and its text must end in a zero
  // byte.
  if constexpr (std::is_convertible_v<const T&, std::string_view> && !detail::Text<T>)
    detail::encodeValue(out, std::string_view(v), Flags::None);
  else
    detail::encodeValue(out, v, Flags::None);
}

template <class T>
std::string EncodeList(const std::vector<T>& list, Flags options) {
  std::string out;
  // Only a starting guess of 64 bytes per element; longer elements make the string grow as usual.
  out.reserve(64 + list.size() * 64);
  detail::encodeValue(out, list, options);
  return out;
}

}  // namespace json
