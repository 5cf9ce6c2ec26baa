/*
 * Writes boost::json values, whose type is known only at run time, as compact text appended to the
 * caller's string. appendJsonValue switches on the kind and calls the array and object writers,
 * which call it back for their elements, so stack use grows with nesting. Integers, doubles and
 * strings go through the same helpers as typed members, so both come out alike.
 */
#include "lib/json/encode.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace json::detail {

void appendJsonObject(std::string& out, const boost::json::object& o) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, kv.key(), Escaping::Answer);
    out += ':';
    appendJsonValue(out, kv.value());
  }
  out += '}';
}

void appendJsonArray(std::string& out, const boost::json::array& a) {
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += ',';
    first = false;
    appendJsonValue(out, e);
  }
  out += ']';
}

void appendJsonValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      encodeValue(out, v.get_int64(), Flags::None);
      break;
    case boost::json::kind::uint64:
      encodeValue(out, v.get_uint64(), Flags::None);
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendQuoted(out, std::string_view(s.data(), s.size()), Escaping::Answer);
      break;
    }
    case boost::json::kind::array:
      appendJsonArray(out, v.get_array());
      break;
    case boost::json::kind::object:
      appendJsonObject(out, v.get_object());
      break;
  }
}

}  // namespace json::detail
