#pragma once

// The administrators' routes in-process: the service's App on a loopback port over the test
// database, with web access tokens under modpackstest::kSecret.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/modpacks_harness.h"
#include "http/support.h"
#include "support/app.h"

namespace admintest {

class AdminApp {
 public:
  explicit AdminApp(const std::string& dbUrl, server::AppOptions options = testsupport::Quiet(),
                    const std::function<void(server::Config&)>& change = {})
      : app_(config(dbUrl, change), std::move(options), testsupport::Reach::AtFirstUse) {}

  // One request on a fresh connection; headers are "Name: value" lines without CRLF.
  httptest::Response Send(std::string_view method, std::string_view target,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::vector<std::string>& headers = {}) {
    return httptest::Exchange(app_.Port(), method, target, body, headers);
  }

  // With a token of `role` ("": none) and, for a body, "Content-Type: application/json".
  httptest::Response As(const std::string& role, std::string_view method, std::string_view target,
                        std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers;
    if (!role.empty()) headers.push_back("Authorization: Bearer " + modpackstest::Token(role));
    if (body) headers.push_back("Content-Type: application/json");
    return Send(method, target, std::move(body), headers);
  }
  httptest::Response Admin(std::string_view method, std::string_view target,
                           std::optional<std::string> body = std::nullopt) {
    return As("admin", method, target, std::move(body));
  }

  unsigned short Port() const { return app_.Port(); }

 private:
  static server::Config config(const std::string& dbUrl,
                               const std::function<void(server::Config&)>& change) {
    server::Config c = testsupport::AppConfig(dbUrl);
    c.JWTSecretKey = modpackstest::kSecret;
    if (change) change(c);
    return c;
  }

  testsupport::RunningApp app_;
};

// Waits on the test's thread until done() holds (the App works on threads of its own); false
// after a bound that only a broken service reaches.
inline bool Eventually(const std::function<bool()>& done) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A JSON answer's body, parsed.
inline boost::json::value Json(const httptest::Response& r) { return boost::json::parse(r.Body); }

}  // namespace admintest
