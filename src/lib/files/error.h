#pragma once

// Failures of system calls as base::Error values. Each keeps its errno as a named error at the
// end of its causes, so a caller can both test for a condition and word the reason its own way.

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace files {

// The C library's text of errno `code` ("No such file or directory") as a named error, one per
// code, so that base::Is(err, files::Errno(ENOENT)) finds it through any wrapping. Codes above
// 255 (none on Linux) get a fresh error at each call.
base::Error Errno(int code);

// The errno behind `err` (its innermost cause when that is an Errno()), else 0.
int ErrnoOf(const base::Error& err);

// "<op> <path>: <the C library's text>", caused by Errno(code).
base::Error SysError(std::string_view op, std::string_view path, int code);

// The reason as a message quotes it mid-sentence: "no such file or directory".
std::string LowerReason(int code);

// `err` with LowerReason in place of the C library's text at its end, the causes kept; `err`
// itself when it carries no errno.
base::Error WithLowerReason(const base::Error& err);

}  // namespace files
