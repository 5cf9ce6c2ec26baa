#pragma once

// The modpack endpoints in-process: the service's App (route table, token and administrator
// checks, ModpackHandler and LauncherHandler) on a loopback port, over the test database.

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_janitor.h"
#include "http/support.h"
#include "lib/crypto/jwt.h"
#include "support/app.h"

namespace modpackstest {

inline const std::string kSecret = "modpack test secret";

inline std::string Token(const std::string& role) {
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                 .count();
  return *crypto::SignHS256(boost::json::object{{"user_id", 1}, {"role", role}, {"exp", exp}},
                            kSecret);
}

// A multipart/form-data body; a part with a file name is a file part.
struct Part {
  Part(std::string name, std::string content, std::optional<std::string> filename = std::nullopt)
      : Name(std::move(name)), Content(std::move(content)), Filename(std::move(filename)) {}
  std::string Name;
  std::string Content;
  std::optional<std::string> Filename;
};
inline const std::string kBoundary = "----modpack-test-boundary-7MA4YWxkTrZu0gW";

inline std::string Multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
    if (p.Filename) out += "; filename=\"" + *p.Filename + "\"\r\nContent-Type: application/zip";
    out += "\r\n\r\n" + p.Content + "\r\n";
  }
  out += "--" + kBoundary + "--\r\n";
  return out;
}

class Harness {
 public:
  // Tokens under kSecret; the store in `storagePath`, temporary files in `tempDir`; downloads
  // named by packs may reach `allowNetworks` besides public addresses (the tests' servers are on
  // loopback). A database that does not answer is met at the first request.
  Harness(const std::string& dbUrl, const std::string& storagePath, std::string tempDir,
          std::string curseForgeOrigin = "http://127.0.0.1:1", std::string curseForgeKey = "",
          std::string allowNetworks = "")
      : app_(config(dbUrl, storagePath, std::move(tempDir), std::move(curseForgeOrigin),
                    std::move(curseForgeKey), std::move(allowNetworks)),
             testsupport::Quiet(), testsupport::Reach::AtFirstUse) {}

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // One request on a fresh connection; headers are "Name: value" lines without CRLF.
  httptest::Response Send(std::string_view method, std::string_view target,
                          const std::optional<std::string>& body = std::nullopt,
                          const std::vector<std::string>& headers = {}) {
    return httptest::Exchange(app_.Port(), method, target, body, headers);
  }

  // POST /api/admin/modpacks/import with an administrator's token.
  httptest::Response Import(const std::vector<Part>& parts, std::string_view query = "") {
    return Send("POST", "/api/admin/modpacks/import" + std::string(query), Multipart(parts),
                {"Authorization: Bearer " + Token("admin"),
                 "Content-Type: multipart/form-data; boundary=" + kBoundary});
  }

  const core::FileJanitorService& Janitor() { return app_.App().Janitor(); }

 private:
  static server::Config config(const std::string& dbUrl, const std::string& storagePath,
                               std::string tempDir, std::string curseForgeOrigin,
                               std::string curseForgeKey, std::string allowNetworks) {
    server::Config c = testsupport::AppConfig(dbUrl);
    c.DownloadAllowNetworks = std::move(allowNetworks);
    c.ModpacksStoragePath = storagePath;
    c.TempDir = std::move(tempDir);
    c.CurseForgeAPIOrigin = std::move(curseForgeOrigin);
    c.CurseForgeAPIKey = std::move(curseForgeKey);
    c.JWTSecretKey = kSecret;
    return c;
  }

  testsupport::RunningApp app_;
};

}  // namespace modpackstest
