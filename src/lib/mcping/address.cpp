/*
 * Splits a server address into host and port texts, reads a port text as a number, and joins host
 * and port again. ParseAddress checks only the placement of colons and brackets, so "host:abc"
 * passes it and fails later in ParsePortNumber. Bad input comes back as an error value that quotes
 * the whole text.
 */
#include "lib/mcping/address.h"

#include <fmt/format.h>

namespace mcping {

namespace {

base::Error addressError(std::string_view text, std::string_view why) {
  return base::Error(fmt::format("address {}: {}", text, why));
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view text) {
  Address out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    std::size_t end = text.find(']');
    if (end == std::string_view::npos)
      return base::Fail(addressError(text, "missing ']' in address"));
    // For "[::1]:25565", `end` is 4: the host becomes "::1" and the rest ":25565".
    out.Host = text.substr(1, end - 1);
    if (out.Host.find('[') != std::string::npos)
      return base::Fail(addressError(text, "unexpected '[' in address"));
    rest = text.substr(end + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') return base::Fail(addressError(text, "unexpected text after ']'"));
    rest.remove_prefix(1);
  } else {
    if (text.find_first_of("[]") != std::string_view::npos)
      return base::Fail(addressError(text, "unexpected bracket in address"));
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      out.Host = text;
      return out;
    }
    // `colon` is the last one, so another before it means an IPv6 literal without brackets, where
    // host and port can't be told apart.
    if (text.substr(0, colon).find(':') != std::string_view::npos)
      return base::Fail(addressError(text, "too many colons in address"));
    out.Host = text.substr(0, colon);
    rest = text.substr(colon + 1);
  }
  // Needed for the bracketed form, where "[::1]:1:2" leaves "1:2" here.
  if (rest.find(':') != std::string_view::npos)
    return base::Fail(addressError(text, "too many colons in address"));
  if (rest.find_first_of("[]") != std::string_view::npos)
    return base::Fail(addressError(text, "unexpected bracket in address"));
  out.Port = rest;
  return out;
}

base::Result<std::uint16_t> ParsePortNumber(std::string_view text) {
  auto syntax = [&] {
    return base::Fail(fmt::format("parsing port \"{}\": invalid syntax", text));
  };
  std::string_view digits = text;
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" is too short for a prefix and reads as decimal zero, while "010" is octal 8.
  if (digits.size() >= 2 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X')
      base = 16, digits.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O')
      base = 8, digits.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B')
      base = 2, digits.remove_prefix(2), prefixed = true;
    else
      base = 8, digits.remove_prefix(1), prefixed = true;  // the 0 itself is the prefix
  }
  // Empty input and a bare prefix such as "0x" both end here, so back() and front() below have a
  // character to read.
  if (digits.empty()) return syntax();
  // Underscores only separate digits, or follow a base prefix.
  if (digits.back() == '_' || (!prefixed && digits.front() == '_')) return syntax();
  std::uint32_t value = 0;
  bool sawDigit = false, lastUnderscore = false, overflow = false;
  for (char c : digits) {
    if (c == '_') {
      if (lastUnderscore) return syntax();
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return syntax();
    // Letters count from 10 up, so this refuses the 8 in "08" and the g in "0xg".
    if (d >= base) return syntax();
    sawDigit = true;
    value = value * base + d;
    // Holding the value at 0x10000 keeps the next step within 32 bits: at most 65536 * 16 + 15.
    if (value > 0xFFFF) overflow = true, value = 0x10000;  // keep scanning for syntax errors
  }
  if (!sawDigit) return syntax();
  if (overflow) return base::Fail(fmt::format("parsing port \"{}\": value out of range", text));
  return static_cast<std::uint16_t>(value);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Expects the host without brackets, as ParseAddress returns it; a bracketed one would get a
  // second pair.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace mcping
