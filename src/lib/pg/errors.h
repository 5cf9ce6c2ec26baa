#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace pg {

// A single-row query that produced no row.
inline const base::Error ErrNoRows{"no rows in result set"};
// The caller's context was cancelled before or during the operation.
inline const base::Error ErrCanceled{"context canceled"};
// The pool was closed; no more connections are handed out.
inline const base::Error ErrPoolClosed{"connection pool is closed"};
// An operation on a transaction that was already committed or rolled back.
inline const base::Error ErrTxDone{"transaction has already been committed or rolled back"};
// COMMIT of a transaction that had failed: the server rolled it back instead.
inline const base::Error ErrTxRolledBack{"transaction was rolled back instead of committed"};

// SQLSTATE codes callers commonly tell apart.
inline constexpr std::string_view UniqueViolation = "23505";
inline constexpr std::string_view ForeignKeyViolation = "23503";
inline constexpr std::string_view QueryCanceled = "57014";

// The SQLSTATE of a database server error anywhere in err's chain of causes, or empty. A server
// error reads like `ERROR: duplicate key value violates unique constraint "users_username_key"
// (SQLSTATE 23505)` and keeps its code reachable here through any wrapping.
std::string_view SqlState(const base::Error& err);

}  // namespace pg
