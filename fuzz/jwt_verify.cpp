// The token check of protected routes: crypto::Verify on a token from the fuzzer, or on a header
// and payload from the fuzzer signed with the right secret so that the JSON and claim checks
// behind the signature are reached; then the same token (or an Authorization value of the
// fuzzer's own) through the token and administrator middleware.
//
// Checks beyond the sanitizers: accepted claims signed again verify to the same claims, every
// refusal carries ErrInvalidToken, and the middleware admits exactly the verified tokens, and
// past the administrator check only those whose role is "admin". Fractions and large numbers
// may come back a few units in the last place off: the JSON library's own number conversion is
// not always correctly rounded.

#include <fuzzer/FuzzedDataProvider.h>

#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/middleware.h"
#include "http/support.h"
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

// The middleware chain of the administrator routes, with a handler that answers 200.
const http::Handler& adminChain() {
  static boost::asio::thread_pool cpu(1);
  static const http::Handler h = [] {
    http::Handler ok = [](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      if (api::ClaimsFromContext(r) == nullptr) fail("admitted without claims", "");
      w.WriteHeader(200);
      co_return;
    };
    return api::TokenCheck(cpu, std::string(secret), [] { return now; })(api::AdminMiddleware(ok));
  }();
  return h;
}

bool near(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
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

// OpenSSL keeps per-thread state for the pool's thread until the thread ends; made here, before
// the first input, it is not taken for a leak of that input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  http::Fields headers;
  headers.set(boost::beast::http::field::authorization, "Bearer " + sign("HS256", "{}", "{}"));
  (void)httptest::Call(adminChain(), "GET", "/api/admin/users", {}, std::move(headers));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  int mode = in.ConsumeIntegralInRange<int>(0, 2);
  bool rawHeader = in.ConsumeBool();
  std::string token;
  switch (mode) {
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

  std::string authorization = rawHeader ? token : "Bearer " + token;
  auto claims = crypto::Verify(token, secret, now);

  // Header values with line ends or NULs never come off the wire.
  if (authorization.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
    http::Fields headers;
    headers.set(boost::beast::http::field::authorization, authorization);
    // The value as the middleware sees it: the fields drop surrounding blanks, as the server's
    // parser does.
    std::string seen(headers[boost::beast::http::field::authorization]);
    int expected = 401;
    if (seen.starts_with("Bearer ")) {
      auto checked = crypto::Verify(std::string_view(seen).substr(7), secret, now);
      if (checked) {
        auto role = checked->find("role");
        bool admin = role != checked->end() && role->value().is_string() &&
                     role->value().get_string() == "admin";
        expected = admin ? 200 : 403;
      }
    }
    auto answer = httptest::Call(adminChain(), "GET", "/api/admin/users", {}, std::move(headers));
    if (answer.Status != expected)
      fail("the middleware answered otherwise than the verifier decided",
           std::to_string(answer.Status) + " for " + seen);
  }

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
