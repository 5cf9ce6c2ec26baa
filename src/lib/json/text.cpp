#include "lib/json/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace json {

namespace {

// Length of the valid UTF-8 sequence that starts at p[0] (with n bytes available), or 0 when the
// byte does not start one. Surrogates (ED A0..BF), overlong forms and code points above U+10FFFF
// are invalid, so each of their bytes is replaced on its own.
std::size_t sequenceLength(const unsigned char* p, std::size_t n) {
  unsigned char b = p[0];
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;
  if (b < 0xE0) return cont(1) ? 2 : 0;
  if (b < 0xF0) {
    if (n < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (b < 0xF5) {
    if (n < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// ASCII bytes that are copied as they are; everything else takes the slow path.
constexpr std::array<bool, 128> safeSet(bool answer) {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (answer) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto answerSafe = safeSet(true);
constexpr auto logSafe = safeSet(false);

constexpr char hexDigits[] = "0123456789abcdef";

// Whether the eight bytes at p are all copied as they are: ASCII from 0x20 on, none of the
// characters the mode escapes. Plain text (paths, digests, names) then goes eight bytes a step.
bool plainEight(const unsigned char* p, bool answer) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if (x & highs) return false;
  // With every byte below 0x80, these tell exactly whether some byte is below n, or equal to c.
  auto below = [x](unsigned n) { return ((x - ones * n) & ~x & highs) != 0; };
  auto has = [x](unsigned char c) {
    std::uint64_t y = x ^ (ones * c);
    return ((y - ones) & ~y & highs) != 0;
  };
  if (below(0x20) || has('"') || has('\\')) return false;
  return !answer || !(has('<') || has('>') || has('&'));
}

// Lays out the shortest round-trip digits that to_chars gives in scientific form ("d.ddde±XX") in
// the notation JSON encoders use. to_chars' own fixed form prints exact digits for large values
// (123456789012345683968 instead of 123456789012345680000), so it cannot be used directly.
template <class F>
void appendShortest(std::string& out, F v, F low, F high) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  F a = std::fabs(v);
  if (a != 0 && (a < low || a >= high)) {
    // "e-07" becomes "e-7"; positive exponents keep two digits.
    std::size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.data(), n - 2);
      out += sci[n - 1];
    } else {
      out += sci;
    }
    return;
  }
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  std::size_t e = sci.find('e');
  char digits[32];
  std::size_t k = 0;
  digits[k++] = sci[pos];
  for (std::size_t j = pos + 2; j < e; ++j) digits[k++] = sci[j];
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  int last = static_cast<int>(k) - 1;  // exponent of the last digit is exp - last
  if (exp >= last) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(exp - last), '0');
  } else if (exp >= 0) {
    out.append(digits, static_cast<std::size_t>(exp + 1));
    out += '.';
    out.append(digits + exp + 1, k - static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, k);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Escaping mode) {
  const auto& safe = mode == Escaping::Answer ? answerSafe : logSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
  std::size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  const bool answer = mode == Escaping::Answer;
  while (i < n) {
    if (n - i >= 8 && plainEight(p + i, answer)) {
      i += 8;
      continue;
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      flush();
      out += '\\';
      switch (b) {
        case '"':
        case '\\':
          out += static_cast<char>(b);
          break;
        case '\n':
          out += 'n';
          break;
        case '\r':
          out += 'r';
          break;
        case '\t':
          out += 't';
          break;
        default:
          out += "u00";
          out += hexDigits[b >> 4];
          out += hexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t len = sequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

void AppendDouble(std::string& out, double d) { appendShortest(out, d, 1e-6, 1e21); }

void AppendFloat(std::string& out, float f) { appendShortest(out, f, 1e-6f, 1e21f); }

bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t len = sequenceLength(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace json
