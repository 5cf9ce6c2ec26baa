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

namespace detail {
// A server error keeps its code and its constraint as causes with these texts (the code's text
// is the prefix and the five characters of the code).
inline constexpr std::string_view kCodePrefix = "SQLSTATE ";
inline constexpr std::string_view kConstraintPrefix = "constraint ";
}  // namespace detail

// The SQLSTATE of a database server error anywhere in err's chain of causes, or empty. A server
// error reads like `ERROR: duplicate key value violates unique constraint "users_username_key"
// (SQLSTATE 23505)` and keeps its code reachable here through any wrapping.
std::string_view SqlState(const base::Error& err);

// The constraint that a server error names (the unique rule a duplicate broke, say) anywhere in
// err's chain of causes, or empty: taken from the error's own field, never from its text.
std::string_view ConstraintName(const base::Error& err);

}  // namespace pg
