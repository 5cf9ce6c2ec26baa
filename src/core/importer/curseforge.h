#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/importer/importer.h"
#include "core/importer/store.h"
#include "lib/base/error.h"
#include "lib/http/client.h"
#include "lib/json/record.h"
#include "models/modpack.h"

namespace importer {

// manifest.json of a CurseForge modpack archive.
struct CurseForgeModLoader {
  std::string ID;
  bool Primary = false;
};

struct CurseForgeMinecraft {
  std::string Version;
  std::vector<CurseForgeModLoader> ModLoaders;
};

struct CurseForgeManifestFile {
  std::int64_t ProjectID = 0;
  std::int64_t FileID = 0;
  bool Required = false;
};

struct CurseForgeManifest {
  CurseForgeMinecraft Minecraft;
  std::string ManifestType;
  std::int64_t ManifestVersion = 0;
  std::string Name;
  std::string Version;
  std::string Author;
  std::vector<CurseForgeManifestFile> Files;
  std::string Overrides;  // the folder whose files go into the game directory unchanged
};

// Answers of the CurseForge API.
struct CurseForgeProject {
  std::int64_t ID = 0;
  std::string Slug;
};

struct CurseForgeSearchResponse {
  std::vector<CurseForgeProject> Data;
};

// A digest the API states for a file; Algo 1 is SHA-1 (2, MD5, is not checked).
struct CurseForgeFileHash {
  std::string Value;
  std::int64_t Algo = 0;
};

struct CurseForgeFileInfo {
  std::int64_t ID = 0;
  std::string FileName;
  std::string DownloadURL;
  // What the API declares about the content; a download that differs is never stored.
  std::optional<std::int64_t> FileLength;
  std::vector<CurseForgeFileHash> Hashes;
};

struct CurseForgePagination {
  std::int64_t TotalCount = 0;
};

struct CurseForgeFilesResponse {
  std::vector<CurseForgeFileInfo> Data;
  CurseForgePagination Pagination;
};

struct CurseForgeFile {
  CurseForgeFileInfo Data;
};

// Imports CurseForge modpack archives: the mods listed in manifest.json are described by the
// CurseForge API and downloaded, then the override folder's files are taken from the archive.
// Also fetches a project's latest archive from its page address. Every operation blocks (see
// ModpackImporter).
class CurseForgeImporter : public ModpackImporter {
 public:
  static constexpr std::string_view DefaultAPIOrigin = "https://api.curseforge.com";

  // Clients with the standard limits: APITimeout for API calls, DownloadTimeout for downloads,
  // whose connections go where settings.Downloads allows (the API's are not filtered: it is
  // the platform's own configured peer). `tempDir` receives the archives of
  // DownloadModpackFromURL.
  CurseForgeImporter(std::string storagePath, std::string apiKey, std::string tempDir,
                     std::string apiOrigin = std::string(DefaultAPIOrigin),
                     ImportSettings settings = {});
  // The clients as they are, with their own destination filters or none.
  CurseForgeImporter(std::string storagePath, std::string apiKey, std::string tempDir,
                     http::Client httpClient, http::Client httpClientLong,
                     std::string apiOrigin = std::string(DefaultAPIOrigin),
                     ImportLimits limits = {});

  base::Result<std::vector<models::ModpackFile>> Import(const std::string& archivePath) override;

  // Finds the project of a page address (its last path element is the slug) and downloads the
  // first file of its file list, up to Limits.MaxDownloadBytes, into a new temporary file
  // "modpack-*.zip" (mode 0600) in TempDir. The caller removes the returned file; on failure
  // nothing is left behind.
  base::Result<std::string> DownloadModpackFromURL(const std::string& pageURL);

  // The steps, each one blocking call.
  base::Result<std::int64_t> findModpackBySlug(const std::string& slug);
  base::Result<std::string> getLatestModpackFileURL(std::int64_t projectID);
  base::Result<CurseForgeFile> getFileInfo(std::int64_t projectID, std::int64_t fileID);
  // The slug of a page address: the last element of its decoded path.
  static base::Result<std::string> slugFromURL(std::string_view pageURL);

  std::string StoragePath;
  std::string APIKey;
  http::Client HTTPClient;      // API calls
  http::Client HTTPClientLong;  // mod files and modpack archives
  std::string APIOrigin;        // scheme and host of the API, no trailing slash
  std::string TempDir;
  ImportLimits Limits;

 private:
  base::Result<std::vector<models::ModpackFile>> importInto(const std::string& archivePath,
                                                            FileStore& store);
};

}  // namespace importer

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeModLoader> =
    json::Fields(json::Field("id", &importer::CurseForgeModLoader::ID),
                 json::Field("primary", &importer::CurseForgeModLoader::Primary));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeMinecraft> =
    json::Fields(json::Field("version", &importer::CurseForgeMinecraft::Version),
                 json::Field("modLoaders", &importer::CurseForgeMinecraft::ModLoaders));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeManifestFile> =
    json::Fields(json::Field("projectID", &importer::CurseForgeManifestFile::ProjectID),
                 json::Field("fileID", &importer::CurseForgeManifestFile::FileID),
                 json::Field("required", &importer::CurseForgeManifestFile::Required));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeManifest> =
    json::Fields(json::Field("minecraft", &importer::CurseForgeManifest::Minecraft),
                 json::Field("manifestType", &importer::CurseForgeManifest::ManifestType),
                 json::Field("manifestVersion", &importer::CurseForgeManifest::ManifestVersion),
                 json::Field("name", &importer::CurseForgeManifest::Name),
                 json::Field("version", &importer::CurseForgeManifest::Version),
                 json::Field("author", &importer::CurseForgeManifest::Author),
                 json::Field("files", &importer::CurseForgeManifest::Files),
                 json::Field("overrides", &importer::CurseForgeManifest::Overrides));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeProject> =
    json::Fields(json::Field("id", &importer::CurseForgeProject::ID),
                 json::Field("slug", &importer::CurseForgeProject::Slug));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeSearchResponse> =
    json::Fields(json::Field("data", &importer::CurseForgeSearchResponse::Data));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeFileHash> =
    json::Fields(json::Field("value", &importer::CurseForgeFileHash::Value),
                 json::Field("algo", &importer::CurseForgeFileHash::Algo));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeFileInfo> =
    json::Fields(json::Field("id", &importer::CurseForgeFileInfo::ID),
                 json::Field("fileName", &importer::CurseForgeFileInfo::FileName),
                 json::Field("downloadUrl", &importer::CurseForgeFileInfo::DownloadURL),
                 json::Field("fileLength", &importer::CurseForgeFileInfo::FileLength),
                 json::Field("hashes", &importer::CurseForgeFileInfo::Hashes));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgePagination> =
    json::Fields(json::Field("totalCount", &importer::CurseForgePagination::TotalCount));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeFilesResponse> =
    json::Fields(json::Field("data", &importer::CurseForgeFilesResponse::Data),
                 json::Field("pagination", &importer::CurseForgeFilesResponse::Pagination));

template <>
inline constexpr auto json::FieldsOf<importer::CurseForgeFile> =
    json::Fields(json::Field("data", &importer::CurseForgeFile::Data));
