#pragma once

#include <cstdint>
#include <string>

#include "lib/base/time.h"
#include "lib/json/record.h"

namespace models {

// One file of a modpack as an importer produces it and the repository stores it. Never sent.
struct ModpackFile {
  std::int64_t ModpackID = 0;  // importers leave 0; the repository uses the new modpack's id
  std::string RelativePath;    // forward slashes, relative to the game directory
  std::string FileHash;        // 40 lowercase hex digits: the name in the file store
  std::int64_t FileSize = 0;
  std::string DownloadURL;  // where it was downloaded from; empty for files out of the archive

  bool operator==(const ModpackFile&) const = default;
};

// The row an import writes. No JSON form of its own: the administrators see it as a
// ModpackOverview.
struct Modpack {
  std::int64_t ID = 0;
  std::string Name;  // the key the launcher asks for
  std::string DisplayName;
  std::string MinecraftVersion;
  bool IsActive = false;
  base::Timestamp CreatedAt;
  base::Timestamp UpdatedAt;
};

// One line of a modpack's manifest for the launcher.
struct ManifestEntry {
  std::string Path;
  std::string Hash;
  std::int64_t Size = 0;

  bool operator==(const ManifestEntry&) const = default;
};

// One active modpack in the launcher's summary list.
struct ModpackSummary {
  std::string Name;
  base::Timestamp UpdatedAt;
};

// A summary line with the pack's names for people (?include=details).
struct ModpackSummaryDetails : ModpackSummary {
  std::string DisplayName;
  std::string MinecraftVersion;
};

// A modpack as the administrators' list shows it, active or retired, with the number and total
// size of its files.
struct ModpackOverview : Modpack {
  std::int64_t FileCount = 0;
  std::int64_t TotalSize = 0;  // bytes
};

}  // namespace models

template <>
inline constexpr auto json::FieldsOf<models::ManifestEntry> =
    json::Fields(json::Field("path", &models::ManifestEntry::Path),
                 json::Field("hash", &models::ManifestEntry::Hash),
                 json::Field("size", &models::ManifestEntry::Size));

template <>
inline constexpr auto json::FieldsOf<models::ModpackSummary> =
    json::Fields(json::Field("name", &models::ModpackSummary::Name),
                 json::Field("updated_at", &models::ModpackSummary::UpdatedAt));

template <>
inline constexpr auto json::FieldsOf<models::ModpackSummaryDetails> = json::Concat(
    json::FieldsOf<models::ModpackSummary>,
    json::Fields(json::Field("display_name", &models::ModpackSummaryDetails::DisplayName),
                 json::Field("minecraft_version",
                             &models::ModpackSummaryDetails::MinecraftVersion)));

// clang-format off
template <>
inline constexpr auto json::FieldsOf<models::ModpackOverview> =
    json::Fields(json::Field("id", &models::Modpack::ID),
                 json::Field("name", &models::Modpack::Name),
                 json::Field("display_name", &models::Modpack::DisplayName),
                 json::Field("minecraft_version", &models::Modpack::MinecraftVersion),
                 json::Field("is_active", &models::Modpack::IsActive),
                 json::Field("created_at", &models::Modpack::CreatedAt),
                 json::Field("updated_at", &models::Modpack::UpdatedAt),
                 json::Field("file_count", &models::ModpackOverview::FileCount),
                 json::Field("total_size", &models::ModpackOverview::TotalSize));
// clang-format on
