/*
 * Copies the service's settings from environment variables into a Config without judging them;
 * Require later checks one setting at a time, so its caller decides which missing one is reported
 * first.
 */
#include "server/config.h"

#include <fmt/format.h>
#include <cstdlib>

namespace server {

namespace {

// An unset variable gives a null pointer, which std::string must not be built from; it becomes
// empty text, the same as a variable set to nothing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Config Config::FromEnvironment() {
  Config c;
  c.DatabaseURL = env("DATABASE_URL");
  c.RSAPrivateKeyPath = env("RSA_PRIVATE_KEY_PATH");
  c.AppDomain = env("APP_DOMAIN");
  c.ModpacksStoragePath = env("MODPACKS_STORAGE_PATH");
  c.TexturesStoragePath = env("TEXTURES_STORAGE_PATH");
  c.JWTSecretKey = env("JWT_SECRET_KEY");
  c.CurseForgeAPIKey = env("CURSEFORGE_API_KEY");
  c.PlatformName = env("PLATFORM_NAME");
  c.DownloadAllowNetworks = env("DOWNLOAD_ALLOW_NETWORKS");
  // Assigned only when non-empty, so that TempDir otherwise keeps the value Config gives it.
  if (std::string tmp = env("TMPDIR"); !tmp.empty()) c.TempDir = std::move(tmp);
  c.LoginFailuresPerMinute = env("LOGIN_FAILURES_PER_MINUTE");
  return c;
}

base::Result<void> Config::Require(Setting s) const {
  struct Entry {
    const char* Variable;
    const std::string& Value;
  };
  auto entry = [&]() -> Entry {
    switch (s) {
      case Setting::DatabaseURL:
        return {"DATABASE_URL", DatabaseURL};
      case Setting::RSAPrivateKeyPath:
        return {"RSA_PRIVATE_KEY_PATH", RSAPrivateKeyPath};
      case Setting::AppDomain:
        return {"APP_DOMAIN", AppDomain};
      // Leaves the switch for the return below it; a new Setting without its own case would also
      // end there and be checked as MODPACKS_STORAGE_PATH.
      case Setting::ModpacksStoragePath:
        break;
    }
    return {"MODPACKS_STORAGE_PATH", ModpacksStoragePath};
  }();
  if (!entry.Value.empty()) return {};
  return base::Fail(fmt::format("{} environment variable is not set", entry.Variable));
}

}  // namespace server
