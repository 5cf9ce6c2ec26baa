/*
 * Checks how environment variables become a server::Config and how a missing setting is reported.
 * expectReadAs sets up an environment in a child process, reads the settings there and passes the
 * verdict back as an exit status. Values are compared as plain text, so lists and numbers are
 * expected to arrive unparsed. The test of Require needs no environment, since it fills the fields
 * of a Config directly.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Setting = server::Config::Setting;

// The settings as read from exactly `env`. Read in a child process of its own (a death test), so
// that the test's own environment is never changed.
void expectReadAs(const std::map<std::string, std::optional<std::string>>& env,
                  const server::Config& want) {
  auto check = [&] {
    // Variables inherited from the shell, such as TMPDIR, would otherwise leak into the result. A
    // variable newly read by FromEnvironment has to be added here as well as to the comparison
    // below.
    for (const char* name :
         {"DATABASE_URL", "RSA_PRIVATE_KEY_PATH", "APP_DOMAIN", "MODPACKS_STORAGE_PATH",
          "TEXTURES_STORAGE_PATH", "JWT_SECRET_KEY", "CURSEFORGE_API_KEY", "PLATFORM_NAME",
          "DOWNLOAD_ALLOW_NETWORKS", "TMPDIR", "LOGIN_FAILURES_PER_MINUTE"})
      ::unsetenv(name);
    // A nullopt leaves the variable unset, while an empty string sets it to nothing; the two are
    // different states of the environment.
    for (const auto& [k, v] : env)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
    server::Config c = server::Config::FromEnvironment();
    // ListenAddress and CurseForgeAPIOrigin have no variable in the list above, yet they are
    // compared too, so they must keep their defaults whatever is set.
    bool same =
        c.DatabaseURL == want.DatabaseURL && c.RSAPrivateKeyPath == want.RSAPrivateKeyPath &&
        c.AppDomain == want.AppDomain && c.ModpacksStoragePath == want.ModpacksStoragePath &&
        c.TexturesStoragePath == want.TexturesStoragePath && c.JWTSecretKey == want.JWTSecretKey &&
        c.CurseForgeAPIKey == want.CurseForgeAPIKey && c.PlatformName == want.PlatformName &&
        c.DownloadAllowNetworks == want.DownloadAllowNetworks && c.TempDir == want.TempDir &&
        c.ListenAddress == want.ListenAddress &&
        c.CurseForgeAPIOrigin == want.CurseForgeAPIOrigin &&
        c.LoginFailuresPerMinute == want.LoginFailuresPerMinute;
    // EXPECT_EXIT needs the statement to end the process, and the status is all the parent learns:
    // a failure doesn't say which field differed.
    std::exit(same ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// GoogleTest runs suites whose names end in DeathTest before the others, when fewer threads are
// likely to exist at the fork.
TEST(ConfigDeathTest, FromEnvironmentTakesEachVariableAsItIs) {
  server::Config all;
  all.DatabaseURL = "postgres://u@h/db?sslmode=disable";
  all.RSAPrivateKeyPath = " /keys/signing.pem ";  // never trimmed
  all.AppDomain = "play.example:8000";
  all.ModpacksStoragePath = "/srv/modpacks";
  all.TexturesStoragePath = "/srv/textures";
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // c of "cret" would be read as part of \xa9. The value is seven bytes, two of them the UTF-8
  // form of one letter.
  all.JWTSecretKey =
      "s\xc3\xa9"
      "cret";
  // The dollar signs would show up any expansion of the value.
  all.CurseForgeAPIKey = "$2a$10$key";
  all.PlatformName = " Blocky Realm ";
  all.DownloadAllowNetworks = "10.20.0.0/16, fd00:1::/64";  // parsed by the App at start-up
  all.TempDir = "/var/tmp/backend";
  all.LoginFailuresPerMinute = " 25";  // parsed by the App at start-up
  expectReadAs({{"DATABASE_URL", all.DatabaseURL},
                {"RSA_PRIVATE_KEY_PATH", all.RSAPrivateKeyPath},
                {"APP_DOMAIN", all.AppDomain},
                {"MODPACKS_STORAGE_PATH", all.ModpacksStoragePath},
                {"TEXTURES_STORAGE_PATH", all.TexturesStoragePath},
                {"JWT_SECRET_KEY", all.JWTSecretKey},
                {"CURSEFORGE_API_KEY", all.CurseForgeAPIKey},
                {"PLATFORM_NAME", all.PlatformName},
                {"DOWNLOAD_ALLOW_NETWORKS", all.DownloadAllowNetworks},
                {"TMPDIR", all.TempDir},
                {"LOGIN_FAILURES_PER_MINUTE", all.LoginFailuresPerMinute}},
               all);
  // Nothing set, or everything empty: empty settings, temporary files in /tmp, and the fixed
  // listener and CurseForge origin either way.
  server::Config none;
  expectReadAs({}, none);
  expectReadAs({{"DATABASE_URL", ""}, {"JWT_SECRET_KEY", ""}, {"TMPDIR", ""}}, none);
  // These pin the defaults themselves. The calls above compare with a default Config, so they
  // would go along with a changed default.
  EXPECT_EQ(none.TempDir, "/tmp");
  EXPECT_EQ(none.ListenAddress, ":8080");
  EXPECT_EQ(none.CurseForgeAPIOrigin, "https://api.curseforge.com");
}

TEST(Config, RequireNamesTheMissingVariable) {
  struct Case {
    Setting S;
    // A pointer to the member lets one loop fill whichever field the case is about.
    std::string server::Config::*Field;
    std::string Message;
  };
  const std::vector<Case> cases = {
      {Setting::DatabaseURL, &server::Config::DatabaseURL,
       "DATABASE_URL environment variable is not set"},
      {Setting::RSAPrivateKeyPath, &server::Config::RSAPrivateKeyPath,
       "RSA_PRIVATE_KEY_PATH environment variable is not set"},
      {Setting::AppDomain, &server::Config::AppDomain,
       "APP_DOMAIN environment variable is not set"},
      {Setting::ModpacksStoragePath, &server::Config::ModpacksStoragePath,
       "MODPACKS_STORAGE_PATH environment variable is not set"},
  };
  for (const auto& c : cases) {
    // A new Config each time leaves the other settings empty, so the success below shows that
    // Require looks only at the one asked for.
    server::Config config;
    auto missing = config.Require(c.S);
    ASSERT_FALSE(missing) << c.Message;
    EXPECT_EQ(missing.error().Text(), c.Message);
    // Any non-empty text will do: Require tests presence, not whether the value is usable.
    config.*c.Field = "x";
    EXPECT_TRUE(config.Require(c.S)) << c.Message;
  }
}

}  // namespace
