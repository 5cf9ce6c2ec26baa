#pragma once

#include <string_view>

#include "lib/http/request.h"

namespace api {

// Whether the query's "include" parameter (its first value, a comma-separated list) names
// `part`: the additions a list answer can carry beside the form it always had.
inline bool Includes(const http::Request& r, std::string_view part) {
  auto value = r.Query("include");
  if (!value) return false;
  std::string_view rest = *value;
  for (;;) {
    std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == part) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace api
