#pragma once

#include <string>
#include <string_view>

#include "core/importer/curseforge.h"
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
  // The server name launchers show (the API root's metadata); empty: APP_DOMAIN's host.
  std::string PlatformName;  // PLATFORM_NAME
  // Networks (comma-separated CIDR blocks) that downloads named by pack contents may reach
  // besides public addresses; checked by App::Start after the required settings.
  std::string DownloadAllowNetworks;  // DOWNLOAD_ALLOW_NETWORKS
  // Temporary files (spooled upload parts, modpack archives): TMPDIR, else /tmp.
  std::string TempDir = "/tmp";
  // Failed logins a login name may have a minute (core::ParseLoginFailuresPerMinute: a whole
  // number, 0 turns the throttle off; empty: the default); checked by App::Start after the
  // required settings.
  std::string LoginFailuresPerMinute;  // LOGIN_FAILURES_PER_MINUTE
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
};

}  // namespace server
