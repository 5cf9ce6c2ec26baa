#include "lib/pg/errors.h"

#include <optional>

namespace pg {

namespace {

using detail::kCodePrefix;
using detail::kConstraintPrefix;

// The node that carries a server error's code: an error whose whole text is "SQLSTATE xxxxx".
std::optional<base::Error> codeNode(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    std::string_view text = e->Text();
    if (text.size() == kCodePrefix.size() + 5 && text.starts_with(kCodePrefix)) return e;
  }
  return std::nullopt;
}

}  // namespace

// A server error carries its code as its cause, and the constraint it names, if any, as the
// code's cause (see serverError in conn.cpp). The nodes of the chain are shared with err, so the
// views stay valid as long as err does.
std::string_view SqlState(const base::Error& err) {
  auto code = codeNode(err);
  if (!code) return {};
  return std::string_view(code->Text()).substr(kCodePrefix.size());
}

std::string_view ConstraintName(const base::Error& err) {
  auto code = codeNode(err);
  if (!code) return {};
  auto constraint = code->Cause();
  if (!constraint || !constraint->Text().starts_with(kConstraintPrefix)) return {};
  return std::string_view(constraint->Text()).substr(kConstraintPrefix.size());
}

}  // namespace pg
