/*
 * Reads single JSON values into typed fields for decoders that walk an object key by key. Each
 * reader writes its output only on success, so a default set by the caller survives both null and
 * a failure, and type mismatches share one message format through TypeError.
 */
#include "lib/mcping/json_fields.h"

#include <fmt/format.h>

#include "lib/json/decode.h"

namespace mcping::detail {

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    // Only A to Z are folded, independent of locale; bytes of non-ASCII characters must match
    // exactly.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// json::KindName, but "boolean" for a boolean: the word these decoders' messages use for the type
// they expect.
std::string_view KindName(const boost::json::value& v) {
  return v.is_bool() ? "boolean" : json::KindName(v);
}

base::Error TypeError(std::string_view key, std::string_view expected,
                      const boost::json::value& v) {
  return base::Error(fmt::format("{}: expected {}, got {}", key, expected, KindName(v)));
}

base::Result<void> ReadString(std::string_view key, const boost::json::value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::Fail(TypeError(key, "string", v));
  out = v.get_string();
  return {};
}

base::Result<void> ReadBool(std::string_view key, const boost::json::value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return base::Fail(TypeError(key, "boolean", v));
  out = v.get_bool();
  return {};
}

base::Result<void> ReadInt64(std::string_view key, const boost::json::value& v, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Boost.JSON's parser uses the unsigned kind for integers too big for int64, such as
  // 9223372036854775808.
  if (v.is_uint64())
    return base::Fail(fmt::format("{}: number {} out of range", key, v.get_uint64()));
  // The stored kind decides, not the value, so 5.0 is refused as well.
  if (v.is_double()) return base::Fail(fmt::format("{}: number is not an integer", key));
  return base::Fail(TypeError(key, "integer", v));
}

}  // namespace mcping::detail
