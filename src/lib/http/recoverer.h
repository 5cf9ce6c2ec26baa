#pragma once

#include <exception>
#include <string>

#include "lib/http/handler.h"

namespace http {

// The panic recoverer: an exception that escapes the rest of the chain is reported on standard
// error (a blank line, " panic: " and the exception's text, then the stack where it was thrown,
// innermost frame first) and answered 500 with an empty body, unless a status was already sent
// or the request's "Connection" header is exactly "Upgrade". The connection goes on serving.
Middleware Recoverer();

// The report for the exception being handled (call inside a catch block).
std::string PanicReport(const std::exception_ptr& e);

}  // namespace http
