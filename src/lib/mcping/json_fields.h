#pragma once

// Field readers shared by the status and chat-component decoders: keys match without regard to
// ASCII letter case, null leaves a field as it is, and a value of another JSON type fails.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace mcping::detail {

bool KeyIs(std::string_view key, std::string_view name);
std::string_view KindName(const boost::json::value& v);
base::Error TypeError(std::string_view key, std::string_view expected, const boost::json::value& v);

base::Result<void> ReadString(std::string_view key, const boost::json::value& v, std::string& out);
base::Result<void> ReadBool(std::string_view key, const boost::json::value& v, bool& out);
base::Result<void> ReadInt64(std::string_view key, const boost::json::value& v, std::int64_t& out);

}  // namespace mcping::detail
