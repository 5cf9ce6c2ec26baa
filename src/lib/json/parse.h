#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <string_view>

#include "lib/base/error.h"

namespace json {

// Request bodies: a first value larger than this is a decoding failure, so no body can make the
// server hold more than this much JSON text.
inline constexpr std::size_t MaxValueBytes = std::size_t{1} << 20;
inline constexpr std::size_t Unlimited = std::numeric_limits<std::size_t>::max();

// Reads the first JSON value of a text that arrives in pieces and stops there: whatever follows
// the value is not part of it and is never parsed. Leading whitespace counts toward the limit.
// Strings may hold invalid UTF-8 (it reaches records as U+FFFD); nesting is limited to 10000.
// Fractional numbers are read correctly rounded (the parser's own conversion can be one unit in
// the last place off).
class ValueParser {
 public:
  explicit ValueParser(std::size_t limit = MaxValueBytes);
  ~ValueParser();
  ValueParser(ValueParser&&) noexcept;
  ValueParser& operator=(ValueParser&&) noexcept;

  // Parses the next bytes. Returns how many of them were taken: all of them while the first value
  // goes on, fewer once it ended inside `bytes` (the value and any whitespace right after it;
  // Done() is then true and further bytes are not taken).
  // Fails on malformed JSON and when the value goes on past the limit; after a failure every call
  // fails the same way.
  base::Result<std::size_t> Feed(std::string_view bytes);

  // The first value is complete. A bare top-level number completes only with the next byte or
  // with Finish(), since more digits could follow.
  bool Done() const;

  // The end of the text: returns the first value (completing a bare number), once. Fails when
  // the text held no complete value, such as an empty or truncated one.
  base::Result<boost::json::value> Finish();

  // Starts over for a new text.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first JSON value of `text`; anything after it is ignored. Empty or malformed input fails.
base::Result<boost::json::value> ParseFirst(std::string_view text, std::size_t limit = Unlimited);

// `text` as exactly one JSON value: only whitespace may follow it.
base::Result<boost::json::value> ParseWhole(std::string_view text);

}  // namespace json
