#include "core/importer/modrinth.h"

#include <gtest/gtest.h>

#include "lib/zip/zip.h"
#include "support.h"

namespace {

using namespace testsupport;
using boost::json::array;
using boost::json::object;
using importer::ModrinthImporter;
using models::ModpackFile;
using namespace std::chrono_literals;

class ModrinthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FakeServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->ClearRequests(); }

  ModrinthImporter Importer(std::chrono::milliseconds timeout = 5s) {
    return ModrinthImporter(store_.Str(), http::Client(timeout));
  }
  fs::path Zip(const array& spec) {
    fs::path p = work_.Path() / ("mr" + std::to_string(n_++) + ".zip");
    MakeZip(p, spec);
    return p;
  }
  static std::string Index(const array& files) {
    return boost::json::serialize(object{{"formatVersion", 1},
                                         {"game", "minecraft"},
                                         {"versionId", "1.0.0"},
                                         {"name", "Pack"},
                                         {"summary", "a pack"},
                                         {"files", files},
                                         {"dependencies", object{{"minecraft", "1.20.1"}}}});
  }
  static object File(std::string path, array downloads, std::string sha1 = "",
                     std::optional<std::string> client = "required") {
    object f{{"path", path},
             {"hashes", object{{"sha1", sha1}, {"sha512", "ignored"}}},
             {"downloads", downloads},
             {"fileSize", 123}};
    if (client) f["env"] = object{{"client", *client}, {"server", "unsupported"}};
    return f;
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
  int n_ = 0;
};
FakeServer* ModrinthTest::server_ = nullptr;

TEST_F(ModrinthTest, DownloadsWantedFilesAndTakesOverrides) {
  TempDir secret;
  WriteFile(secret.Path() / "passwd", "local secret");
  std::string a = "mod a", b = "mod b", c = "mod c", d = "shader";
  server_->SetRoutes({
      {"/a.jar", object{{"body", a}}},
      {"/b.jar", object{{"body", b}}},
      {"/c.jar", object{{"body", c}}},
      {"/d.zip", object{{"body", d}}},
      {"/server-only.jar", object{{"body", "never fetched"}}},
      {"/to-file", object{{"redirect", "file://" + (secret.Path() / "passwd").string()}}},
      {"/mirror/b.jar", object{{"redirect", "/b.jar"}}},
  });
  std::string upperB = Sha1Hex(b);
  std::transform(upperB.begin(), upperB.end(), upperB.begin(), ::toupper);
  array files{
      File("mods/a.jar", array{server_->URL("/a.jar")}, Sha1Hex(a)),
      File("mods/server.jar", array{server_->URL("/server-only.jar")}, "", "unsupported"),
      File("mods/b.jar", array{server_->URL("/mirror/b.jar")}, upperB, "optional"),
      File("mods/dead.jar", array{server_->URL("/dead.jar"), server_->URL("/c.jar")}),
      File("mods/none.jar", array{}),
      File("mods/c.jar", array{server_->URL("/c.jar")}, "", std::nullopt),
      File("shaderpacks/d.zip", array{server_->URL("/d.zip")}, Sha1Hex("something else"), ""),
      File("mods/file.jar", array{server_->URL("/to-file")}),
  };
  auto zip = Zip(array{
      Entry("modrinth.index.json", Index(files)),
      Entry("overrides/", "", "stored"),
      Entry("overrides/config/a.cfg", "cfg"),
      Entry("overrides/config/", "", "stored"),
      Entry("client-overrides/options.txt", "not taken"),
      Entry("server-overrides/server.properties", "not taken"),
  });

  LogCapture log;
  auto list = Importer().Import(zip);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<ModpackFile> want{
      {0, "mods/a.jar", Sha1Hex(a), 5, server_->URL("/a.jar")},
      {0, "mods/b.jar", Sha1Hex(b), 5, server_->URL("/mirror/b.jar")},
      {0, "mods/c.jar", Sha1Hex(c), 5, server_->URL("/c.jar")},
      {0, "shaderpacks/d.zip", Sha1Hex(d), 6, server_->URL("/d.zip")},
      {0, "config/a.cfg", Sha1Hex("cfg"), 3, ""},
  };
  EXPECT_EQ(*list, want);

  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 11u);
  std::vector<std::string> wantLog{
      "Modrinth Importer: Downloading 'mods/a.jar' from " + server_->URL("/a.jar"),
      "Modrinth Importer: Downloading 'mods/b.jar' from " + server_->URL("/mirror/b.jar"),
      "Modrinth Importer: WARN - Hash mismatch for 'mods/b.jar'. Index SHA1: " + upperB +
          ", Calculated: " + Sha1Hex(b),
      "Modrinth Importer: Downloading 'mods/dead.jar' from " + server_->URL("/dead.jar"),
      "Modrinth Importer: WARN - Failed to download/process 'mods/dead.jar': bad status "
      "downloading file: 404 Not Found",
      "Modrinth Importer: WARN - No download URLs for file 'mods/none.jar', skipping.",
      "Modrinth Importer: Downloading 'mods/c.jar' from " + server_->URL("/c.jar"),
      "Modrinth Importer: Downloading 'shaderpacks/d.zip' from " + server_->URL("/d.zip"),
      "Modrinth Importer: WARN - Hash mismatch for 'shaderpacks/d.zip'. Index SHA1: " +
          Sha1Hex("something else") + ", Calculated: " + Sha1Hex(d),
      "Modrinth Importer: Downloading 'mods/file.jar' from " + server_->URL("/to-file"),
  };
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 10), wantLog);
  EXPECT_TRUE(messages[10].starts_with(
      "Modrinth Importer: WARN - Failed to download/process 'mods/file.jar': Get \""))
      << messages[10];

  // The unsupported file is never fetched, nor the second address of a dead first one.
  EXPECT_EQ(server_->Paths(),
            (std::vector<std::string>{"/a.jar", "/mirror/b.jar", "/b.jar", "/dead.jar", "/c.jar",
                                      "/d.zip", "/to-file"}));
  EXPECT_EQ(Stored().size(), 5u);
  EXPECT_TRUE(List(store_.Path() / ".incoming").empty());
}

TEST_F(ModrinthTest, IndexFailures) {
  struct Case {
    std::string name;
    array entries;
    std::string wantPrefix;
  } cases[] = {
      {"nested index", array{Entry("pack/modrinth.index.json", "{}")},
       "modrinth.index.json not found in archive"},
      {"malformed", array{Entry("modrinth.index.json", "{\"files\": [{]")},
       "failed to parse modrinth.index.json: "},
      {"wrong type", array{Entry("modrinth.index.json", "{\"files\": [{\"downloads\": \"x\"}]}")},
       "failed to parse modrinth.index.json: "},
      {"size as text", array{Entry("modrinth.index.json", "{\"files\": [{\"fileSize\": \"1\"}]}")},
       "failed to parse modrinth.index.json: "},
      // Blanks that deflate to almost nothing: refused past the index limit, not inflated.
      {"bomb",
       array{object{{"name", "modrinth.index.json"},
                    {"repeat", object{{"byte", " "}, {"count", (64 << 20) + 1}}},
                    {"method", "deflate"}}},
       "failed to parse modrinth.index.json: modrinth.index.json is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    auto list = Importer().Import(Zip(c.entries));
    ASSERT_FALSE(list) << c.name;
    EXPECT_TRUE(list.error().Text().starts_with(c.wantPrefix))
        << c.name << ": " << list.error().Text();
  }
  auto empty = Importer().Import(Zip(array{Entry("modrinth.index.json", "{\"files\": []}")}));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ModrinthTest, HostilePathsFailBeforeAnyDownload) {
  server_->SetRoutes({{"/x.jar", object{{"body", "x"}}}});
  for (std::string bad :
       {"../../.bashrc", "/home/user/.profile", "mods/../../x", "C:\\x.jar", "mods\\x.jar", ""}) {
    auto list = Importer().Import(Zip(array{
        Entry("modrinth.index.json", Index(array{File("mods/ok.jar", array{server_->URL("/x.jar")}),
                                                 File(bad, array{server_->URL("/x.jar")})}))}));
    ASSERT_FALSE(list) << bad;
    EXPECT_TRUE(base::Is(list.error(), zip::ErrUnsafePath)) << bad;
  }
  // Unsupported files are never written, so their paths do not matter.
  auto ok = Importer().Import(Zip(array{Entry(
      "modrinth.index.json",
      Index(array{File("../server-side", array{server_->URL("/x.jar")}, "", "unsupported")}))}));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Nor are files without a download address: skipped with their warning, as any other.
  {
    LogCapture log;
    auto skipped = Importer().Import(
        Zip(array{Entry("modrinth.index.json", Index(array{File("../no-address", array{})}))}));
    ASSERT_TRUE(skipped) << skipped.error().Text();
    EXPECT_TRUE(skipped->empty());
    EXPECT_EQ(
        log.Messages(),
        std::vector<std::string>{
            "Modrinth Importer: WARN - No download URLs for file '../no-address', skipping."});
  }
  auto override = Importer().Import(
      Zip(array{Entry("modrinth.index.json", "{}"), Entry("overrides/../escape", "x")}));
  ASSERT_FALSE(override);
  EXPECT_TRUE(base::Is(override.error(), zip::ErrUnsafePath));
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(ModrinthTest, SlowDownloadIsSkippedAtTheTimeLimit) {
  server_->SetRoutes({{"/slow.jar", object{{"delay", 5}, {"body", "late"}}},
                      {"/fast.jar", object{{"body", "fast"}}}});
  LogCapture log;
  auto list = Importer(300ms).Import(
      Zip(array{Entry("modrinth.index.json",
                      Index(array{File("mods/slow.jar", array{server_->URL("/slow.jar")}),
                                  File("mods/fast.jar", array{server_->URL("/fast.jar")})}))}));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<ModpackFile>{
                       {0, "mods/fast.jar", Sha1Hex("fast"), 4, server_->URL("/fast.jar")}}));
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(
      messages[1].starts_with("Modrinth Importer: WARN - Failed to download/process "
                              "'mods/slow.jar': Get \"" +
                              server_->URL("/slow.jar")))
      << messages[1];
}

TEST_F(ModrinthTest, LyingServerIsSkippedAndLeavesNothing) {
  server_->SetRoutes({{"/short.jar", object{{"repeat", object{{"byte", "s"}, {"count", 500000}}},
                                            {"length", 1000000}}}});
  LogCapture log;
  auto list = Importer().Import(
      Zip(array{Entry("modrinth.index.json",
                      Index(array{File("mods/short.jar", array{server_->URL("/short.jar")})}))}));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].starts_with(
      "Modrinth Importer: WARN - Failed to download/process 'mods/short.jar': Get \""))
      << messages[1];
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(List(store_.Path() / ".incoming").empty());
}

TEST_F(ModrinthTest, OverrideFailureIsReturnedUnchanged) {
  auto list = Importer().Import(Zip(
      array{Entry("modrinth.index.json", "{}"), Entry("overrides/good.txt", "good"),
            object{{"name", "overrides/bad.txt"}, {"data", "bad content"}, {"damage", "crc"}}}));
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), zip::ErrChecksum)) << list.error().Text();
  EXPECT_EQ(Stored(), std::vector<std::string>{Sha1Hex("good")});
}

}  // namespace
