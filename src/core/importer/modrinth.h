#pragma once

#include <cstdint>
#include <map>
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
  std::int64_t FileSize = 0;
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
// files of the archive's "overrides/" folder. Blocks (see ModpackImporter).
class ModrinthImporter : public ModpackImporter {
 public:
  // A client with the DownloadTimeout limit.
  explicit ModrinthImporter(std::string storagePath);
  ModrinthImporter(std::string storagePath, http::Client httpClient);

  base::Result<std::vector<models::ModpackFile>> Import(const std::string& archivePath) override;

  // Downloads one file into the store: on its own, or into the store of an import.
  base::Result<StoredFile> downloadAndProcessFile(const std::string& url);
  base::Result<StoredFile> downloadAndProcessFile(const std::string& url, FileStore& store);

  std::string StoragePath;
  http::Client HTTPClient;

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
