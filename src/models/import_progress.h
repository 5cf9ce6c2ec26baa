#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/json/record.h"

namespace models {

// How far one modpack import got, as any instance can tell it from the database.
struct ImportProgress {
  std::string ImportID;  // chosen by the client that started the import
  std::string State;     // "receiving", "downloading", "storing", "committing", "done", "failed"
  std::int64_t FilesStored = 0;
  std::optional<std::int64_t> FilesTotal;  // absent until the pack's index is read
  std::int64_t BytesDownloaded = 0;        // downloads of the import so far, archive included
  std::optional<std::string> Message;      // the import's answer text, once it is done or failed

  bool operator==(const ImportProgress&) const = default;
};

}  // namespace models

template <>
inline constexpr auto json::FieldsOf<models::ImportProgress> =
    json::Fields(json::Field("import_id", &models::ImportProgress::ImportID),
                 json::Field("state", &models::ImportProgress::State),
                 json::Field("files_stored", &models::ImportProgress::FilesStored),
                 json::Field("files_total", &models::ImportProgress::FilesTotal),
                 json::Field("bytes_downloaded", &models::ImportProgress::BytesDownloaded),
                 json::Field("message", &models::ImportProgress::Message));
