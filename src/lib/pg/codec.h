#pragma once

// Binary encodings of the PostgreSQL types the client knows (internal to lib/pg).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/pg/value.h"

namespace pg::detail {

namespace oid {
inline constexpr unsigned Bool = 16, Bytea = 17, Char = 18, Name = 19, Int8 = 20, Int2 = 21,
                          Int4 = 23, Text = 25, Oid = 26, Json = 114, Xml = 142, Float4 = 700,
                          Float8 = 701, Unknown = 705, Bpchar = 1042, Varchar = 1043, Date = 1082,
                          Timestamp = 1114, Timestamptz = 1184, Numeric = 1700, Uuid = 2950,
                          Jsonb = 3802;
}  // namespace oid

// Types whose binary form is their text.
bool isTextType(unsigned oid);
// "bigint", "uuid", ... or "type 1234".
std::string typeName(unsigned oid);

// Bump memory for the encoded forms of one statement's parameters: a few hundred bytes inline,
// more in chunks that never move, so earlier pointers stay valid.
class Scratch {
 public:
  char* Alloc(std::size_t n);
  void Reset() {
    used_ = 0;
    chunks_.clear();
  }

 private:
  char inline_[256];
  std::size_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
};

struct Encoded {
  const char* Data = nullptr;  // nullptr for NULL
  int Size = 0;
  bool Text = false;  // text format: Data ends with a NUL byte (not counted in Size)
};

// The form of `v` for a parameter or COPY field of type `oid`: binary where the client knows
// the type, otherwise (when textAllowed) the value's text for the server to parse. Text that
// needs no change is not copied.
base::Result<Encoded> encode(const Value& v, unsigned oid, Scratch& scratch, bool textAllowed);

// Microseconds since 2000-01-01 UTC, the epoch of PostgreSQL's timestamps.
inline constexpr std::int64_t kPgEpochUnix = 946684800;

}  // namespace pg::detail
