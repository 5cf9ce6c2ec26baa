// JSON request bodies and outside documents: the body's first value read as a request reads it,
// decoded by the request-body rules into one of the records that arrive from outside.
//
// Checks beyond the sanitizers: the same value comes out whether the text arrives whole or in
// pieces (also under a small size limit), and a decoded record survives its own encoding
// (decode(encode(r)) encodes the same).

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/admin_user_handler.h"
#include "api/auth_handler.h"
#include "api/user_handler.h"
#include "core/importer/curseforge.h"
#include "core/importer/modrinth.h"
#include "http/support.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "models/game_auth.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "json_request: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The body as a handler reads it: through the request's body reader, 1 MiB limit.
template <class T>
base::Result<T> readAsRequest(const std::string& body) {
  auto req = http::Request::Make("POST", "/api/register", body);
  return httptest::RunSync(req->ReadJsonInto<T>());
}

template <class T>
void decodeAs(const std::string& body, const base::Result<boost::json::value>& value) {
  auto viaRequest = readAsRequest<T>(body);
  auto direct = value ? json::Decode<T>(*value) : base::Result<T>(base::Fail(value.error()));
  if (viaRequest.has_value() != direct.has_value())
    fail("request reader and decoder disagree", body);
  if (!direct) return;
  std::string encoded = json::Encode(*direct);
  if (json::Encode(*viaRequest) != encoded) fail("request reader decoded differently", encoded);
  auto again = json::DecodeWhole<T>(encoded);
  if (!again) fail("an encoded record does not decode", encoded + "\n" + again.error().Text());
  if (json::Encode(*again) != encoded) fail("encoding is not stable", encoded);
}

// The same text fed in pieces of the given sizes.
base::Result<boost::json::value> parseInPieces(std::string_view text, std::size_t limit,
                                               const std::vector<std::size_t>& sizes) {
  json::ValueParser parser(limit);
  std::size_t i = 0;
  while (!text.empty() && !parser.Done()) {
    std::size_t n = std::min(text.size(), sizes.empty() ? text.size() : sizes[i++ % sizes.size()]);
    auto fed = parser.Feed(text.substr(0, n));
    if (!fed) return base::Fail(fed.error());
    if (*fed > n) fail("parser took more than it was given", std::string(text));
    text.remove_prefix(n);
  }
  return parser.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto record = in.ConsumeIntegral<std::uint8_t>();
  // Mostly the request limit; sometimes one small enough to be reached.
  std::size_t limit = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(0, 300)
                                       : json::MaxValueBytes;
  std::vector<std::size_t> sizes(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& s : sizes) s = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::string body = in.ConsumeRemainingBytesAsString();

  auto limited = json::ParseFirst(body, limit);
  auto pieces = parseInPieces(body, limit, sizes);
  if (limited.has_value() != pieces.has_value())
    fail("whole and piecewise parsing disagree", body);
  if (limited && *limited != *pieces)
    fail("whole and piecewise parsing give different values", body);
  auto whole = limit == json::MaxValueBytes ? std::move(limited)
                                            : json::ParseFirst(body, json::MaxValueBytes);

  switch (record % 11) {
    case 0: decodeAs<api::RegisterRequest>(body, whole); break;
    case 1: decodeAs<api::LoginRequest>(body, whole); break;
    case 2: decodeAs<api::RoleChangeRequest>(body, whole); break;
    case 3: decodeAs<models::AuthenticateRequest>(body, whole); break;
    case 4: decodeAs<models::JoinRequest>(body, whole); break;
    case 5: decodeAs<importer::CurseForgeManifest>(body, whole); break;
    case 6: decodeAs<importer::ModrinthIndex>(body, whole); break;
    case 7: decodeAs<importer::CurseForgeSearchResponse>(body, whole); break;
    case 8: decodeAs<importer::CurseForgeFilesResponse>(body, whole); break;
    case 9: decodeAs<importer::CurseForgeFile>(body, whole); break;
    default: decodeAs<models::SessionProfileResponse>(body, whole); break;
  }
  return 0;
}
