#include "core/importer/curseforge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/zip/zip.h"
#include "support.h"

namespace {

using namespace testsupport;
using boost::json::array;
using boost::json::object;
using importer::CurseForgeImporter;
using models::ModpackFile;
using namespace std::chrono_literals;

constexpr std::string_view Key = "test-key";

class CurseForgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->ClearRequests(); }

  CurseForgeImporter Importer(std::string key = std::string(Key)) {
    return CurseForgeImporter(store_.Str(), std::move(key), tmp_.Str(), http::Client(5s),
                              http::Client(5s), server_->URL());
  }
  fs::path Zip(const array& spec) {
    fs::path p = work_.Path() / ("cf" + std::to_string(n_++) + ".zip");
    MakeZip(p, spec);
    return p;
  }
  static object Manifest(const array& files, std::string overrides = "overrides") {
    return object{
        {"minecraft", object{{"version", "1.20.1"},
                             {"modLoaders", array{object{{"id", "forge-47"}, {"primary", true}}}}}},
        {"manifestType", "minecraftModpack"},
        {"manifestVersion", 1},
        {"name", "Pack"},
        {"version", "1.0"},
        {"author", "someone"},
        {"files", files},
        {"overrides", overrides}};
  }
  static object ManifestFile(int project, int file) {
    return object{{"projectID", project}, {"fileID", file}, {"required", true}};
  }
  // An API route that insists on the key.
  static object Api(const object& body, int status = 200) {
    return object{{"status", status},
                  {"body", boost::json::serialize(body)},
                  {"require", object{{"x-api-key", Key}}}};
  }
  static object Info(int id, std::string fileName, std::optional<std::string> url) {
    boost::json::value u = nullptr;
    if (url) u = boost::json::string(*url);
    return object{{"data", object{{"id", id}, {"fileName", fileName}, {"downloadUrl", u}}}};
  }
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (auto& n : List(store_.Path()))
      if (n != ".incoming") out.push_back(n);
    return out;
  }

  static FakeServer* server_;
  TempDir work_;
  TempDir store_;
  TempDir tmp_;  // the importer's directory for downloaded archives
  int n_ = 0;
};
FakeServer* CurseForgeTest::server_ = nullptr;

TEST_F(CurseForgeTest, DownloadsModsSkipsFailuresAndTakesOverrides) {
  std::string alpha(300000, 'a');
  std::string beta = "beta jar";
  server_->SetRoutes({
      {"/v1/mods/100/files/1000", Api(Info(1000, "alpha.jar", server_->URL("/dl/alpha.jar")))},
      {"/v1/mods/101/files/1001", object{{"status", 404}}},
      {"/v1/mods/102/files/1002", Api(Info(1002, "nourl.jar", std::nullopt))},
      {"/v1/mods/103/files/1003", Api(Info(1003, "broken.jar", server_->URL("/dl/missing")))},
      {"/v1/mods/104/files/1004", Api(Info(1004, "sub/./beta.jar", server_->URL("/dl/redirect")))},
      {"/v1/mods/105/files/1005", object{{"body", "{\"data\": {\"id\": \"text\"}}"}}},
      {"/dl/alpha.jar", object{{"repeat", object{{"byte", "a"}, {"count", alpha.size()}}}}},
      {"/dl/redirect", object{{"redirect", "/dl/beta.jar"}}},
      {"/dl/beta.jar", object{{"body", beta}}},
  });
  array files{ManifestFile(100, 1000), ManifestFile(101, 1001), ManifestFile(102, 1002),
              ManifestFile(103, 1003), ManifestFile(104, 1004), ManifestFile(105, 1005)};
  auto zip = Zip(array{
      Entry("overrides/", "", "stored"),
      Entry("overrides/config/x.toml", "x = 1"),
      Entry("manifest.json", boost::json::serialize(Manifest(files))),
      Entry("overrides/config/", "", "stored"),
      Entry("Overrides/case.txt", "not taken"),
      Entry("other/y.txt", "not taken"),
      Entry("overrides/options.txt", "fov:90"),
  });

  LogCapture log;
  auto list = Importer().Import(zip);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<ModpackFile> want{
      {0, "mods/alpha.jar", Sha1Hex(alpha), static_cast<std::int64_t>(alpha.size()),
       server_->URL("/dl/alpha.jar")},
      {0, "mods/sub/beta.jar", Sha1Hex(beta), static_cast<std::int64_t>(beta.size()),
       server_->URL("/dl/redirect")},
      {0, "config/x.toml", Sha1Hex("x = 1"), 5, ""},
      {0, "options.txt", Sha1Hex("fov:90"), 6, ""},
  };
  EXPECT_EQ(*list, want);
  EXPECT_EQ(ReadFile(store_.Path() / Sha1Hex(alpha)), alpha);

  auto messages = log.Messages();
  std::vector<std::string> wantLog{
      "Importer: WARN - Could not get info for fileID 1001, skipping. Error: bad status getting "
      "file info for fileID 1001: 404 Not Found",
      "Importer: WARN - Empty download URL for file 'nourl.jar' (fileID 1002), skipping.",
      "Importer: WARN - Failed to process downloaded file 'broken.jar' (fileID 1003), skipping. "
      "Error: bad status downloading file: 404 Not Found",
  };
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3), wantLog);
  EXPECT_TRUE(
      messages[3].starts_with("Importer: WARN - Could not get info for fileID 1005, "
                              "skipping. Error: failed to decode file info response: "))
      << messages[3];

  // The key goes to the API only.
  for (const auto& r : server_->Requests()) {
    if (r.Path.starts_with("/v1/")) {
      EXPECT_EQ(r.Headers.at("x-api-key").as_string(), Key) << r.Path;
    } else {
      EXPECT_FALSE(r.Headers.contains("x-api-key")) << r.Path;
    }
  }
  if (fs::exists(store_.Path() / ".incoming")) {
    EXPECT_TRUE(List(store_.Path() / ".incoming").empty());
  }
}

TEST_F(CurseForgeTest, RefusedKeySkipsEveryModAndKeepsOverrides) {
  server_->SetRoutes({{"/v1/mods/1/files/2", Api(Info(2, "a.jar", server_->URL("/dl/a")))},
                      {"/dl/a", object{{"body", "a"}}}});
  auto zip =
      Zip(array{Entry("manifest.json", boost::json::serialize(Manifest(array{ManifestFile(1, 2)}))),
                Entry("overrides/a.cfg", "cfg")});
  LogCapture log;
  auto list = Importer("wrong").Import(zip);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<ModpackFile>{{0, "a.cfg", Sha1Hex("cfg"), 3, ""}}));
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Importer: WARN - Could not get info for fileID 2, skipping. "
                                     "Error: bad status getting file info for fileID 2: 403 "
                                     "Forbidden"});
}

TEST_F(CurseForgeTest, ArchiveAndManifestFailures) {
  struct Case {
    std::string name;
    array entries;
    std::string wantPrefix;
  } cases[] = {
      {"nested manifest", array{Entry("pack/manifest.json", "{}")},
       "manifest.json not found in archive"},
      {"upper-case manifest", array{Entry("Manifest.json", "{}")},
       "manifest.json not found in archive"},
      {"malformed", array{Entry("manifest.json", "{\"files\": [")},
       "failed to parse manifest.json: "},
      {"wrong type", array{Entry("manifest.json", "{\"files\": [{\"projectID\": \"1\"}]}")},
       "failed to parse manifest.json: "},
      {"fraction", array{Entry("manifest.json", "{\"manifestVersion\": 1.5}")},
       "failed to parse manifest.json: "},
      {"damaged",
       array{object{{"name", "manifest.json"}, {"data", "{\"files\": []}"}, {"damage", "crc"}}},
       "failed to parse manifest.json: "},
  };
  for (const auto& c : cases) {
    auto list = Importer().Import(Zip(c.entries));
    ASSERT_FALSE(list) << c.name;
    EXPECT_TRUE(list.error().Text().starts_with(c.wantPrefix))
        << c.name << ": " << list.error().Text();
  }
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CurseForgeTest, OverridePrefixRules) {
  // No override folder named: the prefix is "/", which no entry here begins with.
  auto none = Importer().Import(
      Zip(array{Entry("manifest.json", "{\"files\": []}"), Entry("overrides/a.txt", "a")}));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto custom = Importer().Import(Zip(array{
      Entry("manifest.json", boost::json::serialize(Manifest(array{}, "extra"))),
      Entry("overrides/a.txt", "a"), Entry("extra/b/c.txt", "c"), Entry("extras/d.txt", "d")}));
  ASSERT_TRUE(custom) << custom.error().Text();
  EXPECT_EQ(*custom, (std::vector<ModpackFile>{{0, "b/c.txt", Sha1Hex("c"), 1, ""}}));
}

TEST_F(CurseForgeTest, HostilePathsFailTheImport) {
  // An override entry: refused before any API call or storing.
  auto override = Importer().Import(
      Zip(array{Entry("manifest.json", boost::json::serialize(Manifest(array{ManifestFile(1, 2)}))),
                Entry("overrides/ok.txt", "ok"), Entry("overrides/../../escape.txt", "x")}));
  ASSERT_FALSE(override);
  EXPECT_TRUE(base::Is(override.error(), zip::ErrUnsafePath)) << override.error().Text();
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Stored().empty());

  // A file name from the API: refused before its download.
  for (std::string bad : {"../escape.jar", "/abs.jar", "a\\b.jar", ""}) {
    server_->ClearRequests();
    server_->SetRoutes({{"/v1/mods/1/files/2", Api(Info(2, bad, server_->URL("/dl/x")))},
                        {"/dl/x", object{{"body", "x"}}}});
    auto list = Importer().Import(Zip(array{
        Entry("manifest.json", boost::json::serialize(Manifest(array{ManifestFile(1, 2)})))}));
    ASSERT_FALSE(list) << bad;
    EXPECT_TRUE(base::Is(list.error(), zip::ErrUnsafePath)) << bad;
    EXPECT_TRUE(list.error().Text().starts_with("file name of fileID 2: ")) << list.error().Text();
    EXPECT_EQ(server_->Paths(), std::vector<std::string>{"/v1/mods/1/files/2"}) << bad;
  }
}

TEST_F(CurseForgeTest, SlugFromPageAddress) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://www.curseforge.com/minecraft/modpacks/all-the-mods-9", "all-the-mods-9"},
      {"https://www.curseforge.com/minecraft/modpacks/all-the-mods-9/", "all-the-mods-9"},
      {"https://www.curseforge.com/minecraft/modpacks/all-the-mods-9///", "all-the-mods-9"},
      {"https://www.curseforge.com/minecraft/modpacks/pack/files", "files"},
      {"https://www.curseforge.com/minecraft/modpacks/my%20pack?x=1#top", "my pack"},
      {"just-a-slug", "just-a-slug"},
      {"https://www.curseforge.com", "."},
      {"https://www.curseforge.com/", "/"},
      {"https://www.curseforge.com///", "/"},
  };
  for (const auto& c : cases) {
    auto slug = CurseForgeImporter::slugFromURL(c.url);
    ASSERT_TRUE(slug) << c.url;
    EXPECT_EQ(*slug, c.want) << c.url;
  }
  auto bad = CurseForgeImporter::slugFromURL("https://exa mple.com/%zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid url: ")) << bad.error().Text();
}

TEST_F(CurseForgeTest, DownloadModpackFromURL) {
  LogCapture log;
  std::string archive(100000, 'z');
  server_->SetRoutes({
      {"/v1/mods/search?gameId=432&slug=my-pack",
       Api(object{{"data", array{object{{"id", 77}, {"slug", "my-pack"}},
                                 object{{"id", 78}, {"slug", "other"}}}}})},
      {"/v1/mods/77/files",
       Api(object{{"data", array{object{{"id", 1},
                                        {"fileName", "p.zip"},
                                        {"downloadUrl", server_->URL("/dl/p.zip")}},
                                 object{{"id", 2}, {"downloadUrl", server_->URL("/dl/old")}}}},
                  {"pagination", object{{"totalCount", 2}}}})},
      {"/dl/p.zip", object{{"repeat", object{{"byte", "z"}, {"count", archive.size()}}}}},
      {"/v1/mods/search?gameId=432&slug=nothing", Api(object{{"data", array{}}})},
      {"/v1/mods/search?gameId=432&slug=empty-project",
       Api(object{{"data", array{object{{"id", 5}}}}})},
      {"/v1/mods/5/files", Api(object{{"data", nullptr}})},
      {"/v1/mods/search?gameId=432&slug=dead", Api(object{{"data", array{object{{"id", 6}}}}})},
      {"/v1/mods/6/files",
       Api(object{{"data", array{object{{"downloadUrl", "http://127.0.0.1:1/gone.zip"}}}}})},
      {"/v1/mods/search?gameId=432&slug=nourl", Api(object{{"data", array{object{{"id", 8}}}}})},
      {"/v1/mods/8/files", Api(object{{"data", array{object{{"id", 1}}}}})},
  });

  auto path =
      Importer().DownloadModpackFromURL("https://www.curseforge.com/minecraft/modpacks/my-pack/");
  ASSERT_TRUE(path) << path.error().Text();
  {
    std::string prefix = tmp_.Str() + "/modpack-";
    ASSERT_TRUE(path->starts_with(prefix) && path->ends_with(".zip")) << *path;
    std::string digits = path->substr(prefix.size(), path->size() - prefix.size() - 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *path;
  }
  EXPECT_EQ(ReadFile(*path), archive);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Importer: Extracted slug 'my-pack' from URL",
                                "Importer: Found projectID 77 for slug 'my-pack'",
                                "Importer: Found download URL: " + server_->URL("/dl/p.zip"),
                                "Importer: Successfully downloaded modpack to " + *path,
                            }));
  fs::remove(*path);

  struct Failure {
    std::string url, want;
  } failures[] = {
      {"https://www.curseforge.com/minecraft/modpacks/nothing",
       "modpack with slug 'nothing' not found"},
      {"empty-project", "no files found for projectID 5"},
      {"dead", "Get \"http://127.0.0.1:1/gone.zip\": "},
      {"nourl", "Get \"\": "},
  };
  for (const auto& f : failures) {
    auto r = Importer().DownloadModpackFromURL(f.url);
    ASSERT_FALSE(r) << f.url;
    EXPECT_TRUE(r.error().Text().starts_with(f.want)) << r.error().Text();
  }
  EXPECT_TRUE(List(tmp_.Path()).empty());
}

TEST_F(CurseForgeTest, SearchEscapesTheSlugAndReadsAnyStatus) {
  server_->SetRoutes({
      {"/v1/mods/search?gameId=432&slug=a+b%26c%2F%C3%A9~._-",
       Api(object{{"data", array{object{{"id", 9}}}}})},
      {"/v1/mods/search?gameId=432&slug=broken", object{{"status", 500}, {"body", "<html>"}}},
      {"/v1/mods/search?gameId=432&slug=teapot",
       object{{"status", 418}, {"body", "{\"data\": [{\"id\": 4}]}"}}},
  });
  auto id = Importer().findModpackBySlug("a b&c/\xc3\xa9~._-");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 9);
  EXPECT_FALSE(Importer().findModpackBySlug("broken"));
  auto teapot = Importer().findModpackBySlug("teapot");
  ASSERT_TRUE(teapot);
  EXPECT_EQ(*teapot, 4);
}

}  // namespace
