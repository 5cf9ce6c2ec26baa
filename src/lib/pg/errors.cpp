#include "lib/pg/errors.h"

#include <optional>

namespace pg {

std::string_view SqlState(const base::Error& err) {
  // A server error carries its code as its cause: an error whose whole text is "SQLSTATE xxxxx".
  // The nodes of the chain are shared with err, so the view stays valid as long as err does.
  constexpr std::string_view prefix = "SQLSTATE ";
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    std::string_view text = e->Text();
    if (text.size() == prefix.size() + 5 && text.starts_with(prefix))
      return text.substr(prefix.size());
  }
  return {};
}

}  // namespace pg
