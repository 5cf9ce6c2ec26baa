// The token check of protected routes: crypto::Verify, as the token middleware calls it, on a
// token from the fuzzer, or on a header and payload from the fuzzer signed with the right secret
// so that the JSON and claim checks behind the signature are reached.
//
// Checks beyond the sanitizers: accepted claims signed again verify to the same claims, and
// every refusal carries ErrInvalidToken. Fractions may come back one unit in the last place off:
// the JSON library's own number conversion is not always correctly rounded.

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/crypto/base64.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/jwt.h"

namespace {

constexpr std::string_view secret = "fuzzing-secret";
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "jwt_verify: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::string sign(std::string_view alg, std::string_view header, std::string_view payload) {
  std::string input = crypto::Base64UrlEncode(header) + '.' + crypto::Base64UrlEncode(payload);
  std::string mac = alg == "HS384"   ? crypto::HmacSha384(secret, input)
                    : alg == "HS512" ? crypto::HmacSha512(secret, input)
                                     : crypto::HmacSha256(secret, input);
  return input + '.' + crypto::Base64UrlEncode(mac);
}

bool near(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::nextafter(x, y) == y;
  }
  if (a.is_array() && b.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!near(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& kv : p) {
      auto it = q.find(kv.key());
      if (it == q.end() || !near(kv.value(), it->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string token;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      token = in.ConsumeRemainingBytesAsString();
      break;
    case 1: {
      // A header of the fuzzer's own.
      std::string header = in.ConsumeRandomLengthString(256);
      std::string alg = in.PickValueInArray<std::string>({"HS256", "HS384", "HS512"});
      token = sign(alg, header, in.ConsumeRemainingBytesAsString());
      break;
    }
    default: {
      std::string alg = in.PickValueInArray<std::string>({"HS256", "HS384", "HS512"});
      token = sign(alg, R"({"alg":")" + alg + R"(","typ":"JWT"})",
                   in.ConsumeRemainingBytesAsString());
      break;
    }
  }

  auto claims = crypto::Verify(token, secret, now);
  if (!claims) {
    if (!base::Is(claims.error(), crypto::ErrInvalidToken))
      fail("a refusal without ErrInvalidToken", claims.error().Text());
    return 0;
  }
  auto again = crypto::SignHS256(*claims, secret);
  if (!again) fail("accepted claims cannot be signed", boost::json::serialize(*claims));
  auto reread = crypto::Verify(*again, secret, now);
  if (!reread) fail("accepted claims signed again are refused", reread.error().Text());
  if (!near(boost::json::value(*claims), boost::json::value(*reread)))
    fail("accepted claims signed again verify differently",
         boost::json::serialize(*claims) + "\n" + boost::json::serialize(*reread));
  return 0;
}
