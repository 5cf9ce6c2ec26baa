#pragma once

#include <string>
#include <string_view>

#include "core/importer/curseforge.h"
#include "core/login_throttle.h"
#include "lib/base/error.h"

namespace server {

// The service's settings (README, "Configuration"): read from the environment once, at start-up,
// and handed to the components as plain values. Tests build them as values.
struct Config {
  // Needed at start-up; their absence is a start-up failure (see Require).
  std::string DatabaseURL;          // DATABASE_URL
  std::string RSAPrivateKeyPath;    // RSA_PRIVATE_KEY_PATH
  std::string AppDomain;            // APP_DOMAIN
  std::string ModpacksStoragePath;  // MODPACKS_STORAGE_PATH
  // May be empty: the service starts, and the requests that need them fail with their answers.
  std::string TexturesStoragePath;  // TEXTURES_STORAGE_PATH
  std::string JWTSecretKey;         // JWT_SECRET_KEY
  std::string CurseForgeAPIKey;     // CURSEFORGE_API_KEY
  // Temporary files (spooled upload parts, modpack archives): TMPDIR, else /tmp.
  std::string TempDir = "/tmp";
  // LOGIN_FAILURES_PER_MINUTE: failed logins a login name may have a minute, an address
  // core::AddressFailuresFactor times as many; 0 turns the throttle off.
  unsigned LoginFailuresPerMinute = core::DefaultLoginFailuresPerMinute;
  // The start-up message for a variable whose value cannot be used; empty when all can.
  std::string Invalid;
  // Fixed in the service; tests choose their own.
  std::string ListenAddress = ":8080";
  std::string CurseForgeAPIOrigin = std::string(importer::CurseForgeImporter::DefaultAPIOrigin);

  // An empty variable counts as unset; values are taken as they are, without trimming.
  static Config FromEnvironment();

  // The settings start-up insists on, in the order it checks them: a missing one is reported
  // when start-up gets to it, so of several only the first is reported.
  enum class Setting { DatabaseURL, RSAPrivateKeyPath, AppDomain, ModpacksStoragePath };
  // Fails with "<VARIABLE> environment variable is not set" when `s` is empty.
  base::Result<void> Require(Setting s) const;
  // Fails with Invalid, when there is one.
  base::Result<void> CheckValues() const;
};

}  // namespace server
