// JSON forms of the modpack records the launcher receives.
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "models/modpack.h"

namespace {

TEST(ModpackRecords, ManifestEntryJson) {
  models::ManifestEntry e{"config/a.txt", "da39a3ee5e6b4b0d3255bfef95601890afd80709", 5};
  EXPECT_EQ(
      json::Encode(e),
      R"({"path":"config/a.txt","hash":"da39a3ee5e6b4b0d3255bfef95601890afd80709","size":5})");
  // In this mode an empty list becomes null and not []; the call below names no mode and writes an
  // array.
  EXPECT_EQ(json::EncodeList(std::vector<models::ManifestEntry>{}, json::NullWhenEmpty), "null");
  EXPECT_EQ(json::EncodeList(std::vector<models::ManifestEntry>{{"a", "h", 0}, {"b", "h", 1}}),
            R"([{"path":"a","hash":"h","size":0},{"path":"b","hash":"h","size":1}])");
}

TEST(ModpackRecords, ModpackSummaryJson) {
  // 1700000000 is 22:13:20 UTC. The offset of 3600 seconds moves the printed clock to
  // 23:13:20+01:00, and 500'000'000 nanoseconds print as .5 without trailing zeros.
  models::ModpackSummary s{"pack", base::Timestamp{1700000000, 500'000'000, 3600}};
  EXPECT_EQ(json::Encode(s), R"({"name":"pack","updated_at":"2023-11-14T23:13:20.5+01:00"})");
  // A default timestamp prints as year 1, not 1970.
  EXPECT_EQ(json::Encode(models::ModpackSummary{}),
            R"({"name":"","updated_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
