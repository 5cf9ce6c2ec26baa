#pragma once

// Readers of query results that more than one repository shares.

#include <cstddef>
#include <string>
#include <unordered_set>

#include "lib/base/error.h"
#include "lib/pg/rows.h"

namespace database::detail {

// The one text column of every row, as a set: the digests a store's janitor keeps.
inline base::Result<std::unordered_set<std::string>> scanTextSet(pg::Rows& rows) {
  std::unordered_set<std::string> texts;
  texts.reserve(static_cast<std::size_t>(rows.Size()));
  while (rows.Next()) {
    std::string text;
    if (auto r = rows.Scan(text); !r) return base::Fail(r.error());
    texts.insert(std::move(text));
  }
  return texts;
}

}  // namespace database::detail
