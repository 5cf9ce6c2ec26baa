/*
 * Signs and verifies compact JSON Web Tokens with HMAC. Signing writes the claims through the
 * recursive appendValue and MACs the encoded header and payload. Verification goes in a fixed
 * order: split, decode, check the header, parse the payload, compare the signature, then test the
 * time claims. parseJson turns numbers into finite doubles, which timeClaim relies on when it
 * accepts nothing but a double. Verify builds its failures with invalid or passes on those of
 * timeClaim, so they wrap ErrInvalidToken whatever their text.
 */
#include "lib/crypto/jwt.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "lib/crypto/base64.h"
#include "lib/crypto/hmac.h"

namespace crypto {

namespace json = boost::json;

namespace {

base::Error invalid(std::string reason) {
  return base::Error::WithCause(std::move(reason), ErrInvalidToken);
}

// --- Compact JSON for the token parts --------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past.
  auto cont = [&](std::size_t k) { return k < s.size() && (at(k) & 0xc0) == 0x80; };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // Lead bytes start at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms of ASCII
  // characters.
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
    if (c == 0xed && c1 >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xf0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xf4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// The system's JSON string form: <, > and & as \u escapes, U+2028/U+2029 escaped, invalid
// UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 are e2 80 a8 and e2 80 a9; the 0xfe mask above matches both, and the
      // last byte picks the escape.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain digits from 1e-6 up to 1e21, the
// exponent form outside.
bool appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // 64 bytes hold either form: fixed notation has at most 21 integer digits below 1e21, and few
  // leading zeros from 1e-6 up.
  char buf[64];
  double a = std::fabs(d);
  // Zero is named separately because it lies below 1e-6 and would otherwise take the exponent
  // form. 1e20 is written out in full, while 1e21 becomes "1e+21".
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                 : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, d, fmt);
  out.append(buf, res.ptr);
  return true;
}

// Appends v to out, recursing into arrays and objects. On false, which a non-finite double causes
// at any depth, out is left holding partial text that the caller must discard.
bool appendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return true;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return true;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return true;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return true;
    case json::kind::double_:
      return appendDouble(out, v.get_double());
    case json::kind::string:
      appendString(out, v.get_string());
      return true;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      // Pointers are sorted rather than members, so the caller's object keeps its own order and no
      // values are copied. The fixed order makes equal claims give the same payload, and so the
      // same signature, however the object was filled.
      std::vector<const json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        appendString(out, kv->key());
        out += ':';
        if (!appendValue(out, kv->value())) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// --- Verification ------------------------------------------------------------------------

// Claims hold every number as a double, whatever its JSON form.
bool numbersToDouble(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      // Integers beyond 2^53 round to the nearest double: 9007199254740993 becomes
      // 9007199254740992.
      v = static_cast<double>(v.get_int64());
      return true;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return true;
    // Out-of-range literals such as 1e400 parse as infinity; JSON has no such number.
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      for (auto& e : v.get_array())
        if (!numbersToDouble(e)) return false;
      return true;
    case json::kind::object:
      for (auto& kv : v.get_object())
        if (!numbersToDouble(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

base::Result<json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Text after the JSON value also sets ec, so the whole part must be one value. Verify replaces
  // this error with its own wrapped one.
  if (ec || !numbersToDouble(v)) return base::Fail("invalid JSON");
  return v;
}

// Names that Verify recognises, not those it accepts: "RS256" gets past the lookup and is refused
// later as a signing method, whereas "XX1" is reported as an unknown alg.
constexpr std::string_view kKnownAlgorithms[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                 "RS512", "PS256", "PS384", "PS512", "ES256",
                                                 "ES384", "ES512", "EdDSA", "none"};

// Reads a time claim as whole seconds; absent and 0 both give no value.
base::Result<std::optional<double>> timeClaim(const json::object& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (!it->value().is_double())
    return base::Fail(invalid("token has an invalid " + std::string(name) + " claim"));
  double v = it->value().get_double();
  // Zero is tested before rounding down, so 0.5 still counts as present and yields 0; an exp of
  // 0.5 therefore means expired in 1970, not "no expiry".
  if (v == 0) return std::nullopt;
  return std::floor(v);
}

}  // namespace

base::Result<std::string> SignHS256(const json::object& claims, std::string_view secret) {
  std::string payload;
  if (!appendValue(payload, claims))
    return base::Fail("token claims hold a number that JSON cannot represent");
  // The header literal already has its keys in byte order and no spaces, matching the form
  // appendValue gives the payload.
  std::string signingInput =
      Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + '.' + Base64UrlEncode(payload);
  std::string signature = Base64UrlEncode(HmacSha256(secret, signingInput));
  return signingInput + '.' + signature;
}

base::Result<json::object> Verify(std::string_view token, std::string_view secret,
                                  std::chrono::system_clock::time_point now) {
  std::size_t dot1 = token.find('.');
  // A missing first dot carries npos into dot2, so the next test covers both cases: "a" and "a.b"
  // fail for too few dots, "a.b.c.d" for a third one.
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return base::Fail(invalid("token is malformed: it must have three parts"));
  std::string_view headerPart = token.substr(0, dot1);
  std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signaturePart = token.substr(dot2 + 1);

  auto header = Base64UrlDecode(headerPart);
  if (!header) return base::Fail(invalid("token is malformed: header is not base64url"));
  auto payload = Base64UrlDecode(payloadPart);
  if (!payload) return base::Fail(invalid("token is malformed: payload is not base64url"));
  auto signature = Base64UrlDecode(signaturePart);
  if (!signature) return base::Fail(invalid("token is malformed: signature is not base64url"));

  auto headerJson = parseJson(*header);
  if (!headerJson || !headerJson->is_object())
    return base::Fail(invalid("token is malformed: header is not a JSON object"));
  const json::object& headerObj = headerJson->get_object();
  auto alg = headerObj.find("alg");
  if (alg == headerObj.end() || !alg->value().is_string())
    return base::Fail(invalid("token is malformed: alg is missing or not text"));
  // This view points into headerJson, which must stay alive and unchanged while algName is in use.
  std::string_view algName = alg->value().get_string();
  if (std::find(std::begin(kKnownAlgorithms), std::end(kKnownAlgorithms), algName) ==
      std::end(kKnownAlgorithms))
    return base::Fail(invalid("token is malformed: unknown alg"));

  auto payloadJson = parseJson(*payload);
  if (!payloadJson || !(payloadJson->is_object() || payloadJson->is_null()))
    return base::Fail(invalid("token is malformed: payload is not a JSON object"));
  // A null payload leaves claims empty, so it has no exp or nbf to test and passes once the
  // signature matches.
  json::object claims;
  if (payloadJson->is_object()) claims = std::move(payloadJson->get_object());

  // The MAC covers the token's own characters up to the second dot. Re-encoding the parsed JSON
  // could change spacing, member order or number forms and break tokens from other issuers.
  std::string_view signingInput = token.substr(0, dot2);
  std::string expected;
  if (algName == "HS256") {
    expected = HmacSha256(secret, signingInput);
  } else if (algName == "HS384") {
    expected = HmacSha384(secret, signingInput);
  } else if (algName == "HS512") {
    expected = HmacSha512(secret, signingInput);
  } else {
    return base::Fail(invalid("token signing method is not accepted"));
  }
  // Compares raw MAC bytes, not base64url text. The time claims are read after this point, so a
  // token with a wrong signature is reported as such even when it has also expired.
  if (!ConstantTimeEqual(expected, *signature))
    return base::Fail(invalid("token signature is invalid"));

  // now < E holds exactly when the whole seconds of now are below the whole number E.
  double nowSeconds =
      static_cast<double>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  // The Result tells a bad claim from a good one, and the optional inside tells an absent claim
  // from a present one; hence the double dereference below. With exp 100.7, read as 100, a now of
  // 99.9 counts as 99 and passes, while 100.0 is expired.
  auto exp = timeClaim(claims, "exp");
  if (!exp) return base::Fail(exp.error());
  if (*exp && !(nowSeconds < **exp)) return base::Fail(invalid("token is expired"));
  auto nbf = timeClaim(claims, "nbf");
  if (!nbf) return base::Fail(nbf.error());
  // Equality passes here, unlike for exp: with nbf 100 the token becomes valid at second 100
  // itself.
  if (*nbf && nowSeconds < **nbf) return base::Fail(invalid("token is not valid yet"));
  return claims;
}

}  // namespace crypto
