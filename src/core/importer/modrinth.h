#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/importer/importer.h"
#include "core/importer/store.h"
#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/json/record.h"
#include "models/modpack.h"

namespace importer {

// modrinth.index.json of a Modrinth pack.
struct ModrinthHashes {
  std::string Sha1;
  std::string Sha512;
};

struct ModrinthEnv {
  std::string Client;
  std::string Server;
};

struct ModrinthFile {
  std::string Path;
  ModrinthHashes Hashes;
  ModrinthEnv Env;
  std::vector<std::string> Downloads;
  std::optional<std::int64_t> FileSize;  // absent or null: not declared
};

struct ModrinthIndex {
  std::int64_t FormatVersion = 0;
  std::string Game;
  std::string VersionID;
  std::string Name;
  std::string Summary;
  std::vector<ModrinthFile> Files;
  std::map<std::string, std::string> Dependencies;
};

// Imports Modrinth packs: downloads every listed file the game client can use, then takes the
// files of the archive's "overrides/" folder. A download whose size or digests (SHA-1, and
// SHA-512 where given) differ from the index is skipped like any failed download, and nothing of
// it is stored. Blocks (see ModpackImporter).
class ModrinthImporter : public ModpackImporter {
 public:
  // A client with the DownloadTimeout limit whose connections go where settings.Downloads allows.
  explicit ModrinthImporter(std::string storagePath, ImportSettings settings = {});
  // `httpClient` as it is, with its own destination filter or none.
  ModrinthImporter(std::string storagePath, http::Client httpClient, ImportLimits limits = {});

  base::Result<std::vector<models::ModpackFile>> Import(const std::string& archivePath) override;

  std::string StoragePath;
  http::Client HTTPClient;
  ImportLimits Limits;

 private:
  base::Result<std::vector<models::ModpackFile>> importInto(const std::string& archivePath,
                                                            FileStore& store);
};

}  // namespace importer

template <>
inline constexpr auto json::FieldsOf<importer::ModrinthHashes> =
    json::Fields(json::Field("sha1", &importer::ModrinthHashes::Sha1),
                 json::Field("sha512", &importer::ModrinthHashes::Sha512));

template <>
inline constexpr auto json::FieldsOf<importer::ModrinthEnv> =
    json::Fields(json::Field("client", &importer::ModrinthEnv::Client),
                 json::Field("server", &importer::ModrinthEnv::Server));

template <>
inline constexpr auto json::FieldsOf<importer::ModrinthFile> =
    json::Fields(json::Field("path", &importer::ModrinthFile::Path),
                 json::Field("hashes", &importer::ModrinthFile::Hashes),
                 json::Field("env", &importer::ModrinthFile::Env),
                 json::Field("downloads", &importer::ModrinthFile::Downloads),
                 json::Field("fileSize", &importer::ModrinthFile::FileSize));

template <>
inline constexpr auto json::FieldsOf<importer::ModrinthIndex> =
    json::Fields(json::Field("formatVersion", &importer::ModrinthIndex::FormatVersion),
                 json::Field("game", &importer::ModrinthIndex::Game),
                 json::Field("versionId", &importer::ModrinthIndex::VersionID),
                 json::Field("name", &importer::ModrinthIndex::Name),
                 json::Field("summary", &importer::ModrinthIndex::Summary),
                 json::Field("files", &importer::ModrinthIndex::Files),
                 json::Field("dependencies", &importer::ModrinthIndex::Dependencies));
