#pragma once

#include <string>
#include <string_view>

namespace json {

// Which characters a JSON string escapes beyond the ones JSON requires. Answers also escape <, >
// and & so that a body can never be read as markup; the log keeps them readable.
enum class Escaping { Answer, Log };

// Appends `s` as a quoted JSON string: quotation mark and backslash escaped, \n \r \t, other bytes
// below 0x20 as \u00xx, every byte that does not start a valid UTF-8 sequence as \ufffd, U+2028
// and U+2029 as \u2028 and \u2029, and in Answer mode <, >, & as \u003c, \u003e, \u0026.
void AppendQuoted(std::string& out, std::string_view s, Escaping mode);

// Appends a number the way JSON encoders write a float64: the shortest text that reads back as the
// same value, plain decimal notation for magnitudes in [1e-6, 1e21) ("3", "0.1", "-0"), exponent
// notation otherwise ("1e+21", "1.5e-7"). There is no JSON text for NaN or infinity: null.
void AppendDouble(std::string& out, double d);
void AppendFloat(std::string& out, float f);

// True when `s` is entirely valid UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view s);

// `s` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD, which is how
// text read from JSON reaches the records.
std::string ToValidUtf8(std::string_view s);

}  // namespace json
