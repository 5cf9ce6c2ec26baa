/*
 * Turns errno codes into error values and back. A table holds one named error for each code below
 * 256; SysError puts such an error under its message as the cause, and ErrnoOf goes down to the
 * innermost cause and looks for it in the table. WithLowerReason uses the code found that way to
 * reword the end of a message.
 */
#include "lib/files/error.h"

#include <array>
#include <cstring>

namespace files {

namespace {

constexpr int kNamedCodes = 256;

std::string cText(int code) {
  char buf[256];
  // The GNU form: returns the text, which may or may not live in `buf`.
  return strerror_r(code, buf, sizeof buf);
}

const std::array<base::Error, kNamedCodes>& named() {
  // Built on first use; the language makes concurrent first callers wait, so all of them share one
  // table.
  static const std::array<base::Error, kNamedCodes> table = [] {
    std::array<base::Error, kNamedCodes> t;
    for (int i = 0; i < kNamedCodes; ++i) t[i] = base::Error(cText(i));
    return t;
  }();
  return table;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

base::Error Errno(int code) {
  if (code >= 0 && code < kNamedCodes) return named()[code];
  return base::Error(cText(code));
}

int ErrnoOf(const base::Error& err) {
  base::Error inner = err;
  while (auto cause = inner.Cause()) inner = *cause;
  const auto& table = named();
  for (int i = 0; i < kNamedCodes; ++i)
    if (inner.Is(table[i])) return i;
  return 0;
}

base::Error SysError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  base::Error cause = Errno(code);
  text += cause.Text();
  return base::Error::WithCause(std::move(text), cause);
}

std::string LowerReason(int code) {
  std::string text = cText(code);
  // "Input/output error" reads "input/output error"; an initialism such as "RPC ..." stays.
  if (text.size() > 1 && isUpper(text[0]) && !isUpper(text[1]))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Error WithLowerReason(const base::Error& err) {
  int code = ErrnoOf(err);
  if (code == 0) return err;
  std::string cause = Errno(code).Text();
  const std::string& text = err.Text();
  // The end is cut off by length, so the message must really end in this text: "open a: Permission
  // denied" becomes "open a: permission denied", while a message with other words last is returned
  // unchanged.
  if (!text.ends_with(cause)) return err;
  std::string lowered = text.substr(0, text.size() - cause.size()) + LowerReason(code);
  // An error without a cause is itself the errno error here, so Errno(code) becomes the cause and
  // ErrnoOf still finds the code in the reworded error.
  return base::Error::WithCause(std::move(lowered), err.Cause().value_or(Errno(code)));
}

}  // namespace files
