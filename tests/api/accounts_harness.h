#pragma once

// The account endpoints in-process: the service's App (route table, token and administrator
// checks) on a loopback port, over the test database.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/login_throttle.h"
#include "http/support.h"
#include "support/app.h"

namespace accountstest {

class Harness {
 public:
  // Web access tokens under `jwtSecret`. `clockOffset`, when given, moves the token check's clock
  // (for expiry checks). A database that does not answer is met at the first request.
  // `loginFailuresPerMinute` is the throttle's allowance (0: off).
  Harness(const std::string& dbUrl, std::string jwtSecret,
          const std::atomic<std::int64_t>* clockOffset = nullptr,
          unsigned loginFailuresPerMinute = core::DefaultLoginFailuresPerMinute)
      : app_(config(dbUrl, std::move(jwtSecret), loginFailuresPerMinute), options(clockOffset),
             testsupport::Reach::AtFirstUse) {}

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // One request on a fresh connection; headers are "Name: value" lines without CRLF.
  httptest::Response Send(std::string_view method, std::string_view target,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::vector<std::string>& headers = {}) {
    return httptest::Exchange(app_.Port(), method, target, body, headers);
  }
  server::Threads& Threads() { return app_.Threads(); }

  httptest::Response SendWithToken(std::string_view method, std::string_view target,
                                   const std::string& token,
                                   std::optional<std::string> body = std::nullopt) {
    return Send(method, target, std::move(body), {"Authorization: Bearer " + token});
  }

 private:
  static server::Config config(const std::string& dbUrl, std::string jwtSecret,
                               unsigned loginFailuresPerMinute) {
    server::Config c = testsupport::AppConfig(dbUrl);
    c.JWTSecretKey = std::move(jwtSecret);
    c.LoginFailuresPerMinute = std::to_string(loginFailuresPerMinute);
    return c;
  }
  static server::AppOptions options(const std::atomic<std::int64_t>* clockOffset) {
    server::AppOptions o = testsupport::Quiet();
    if (clockOffset != nullptr)
      o.TokenClock = [clockOffset] {
        return std::chrono::system_clock::now() + std::chrono::seconds(clockOffset->load());
      };
    return o;
  }

  testsupport::RunningApp app_;
};

}  // namespace accountstest
