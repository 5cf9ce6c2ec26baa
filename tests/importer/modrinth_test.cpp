/*
 * Builds small zip packs, imports them with ModrinthImporter against a fake HTTP server, and
 * checks four results: the returned list, the log, the requests that reached the server and the
 * files left in the store. The expectations fix one split: a fault in the pack itself (index,
 * paths, declared total size, a damaged override) makes Import return an error, while a fault in
 * one download is logged as a warning and the import goes on. Downloaded files are listed in index
 * order and override files after them. Within a test the importers share one store and one server,
 * so stored files and recorded requests add up from one import to the next.
 */
#include "core/importer/modrinth.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "lib/crypto/sha512.h"
#include "lib/zip/limits.h"
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"

namespace {

using namespace testsupport;
using boost::json::array;
using boost::json::object;
using importer::ModrinthImporter;
using models::ModpackFile;
using namespace std::chrono_literals;

// The helpers here only build input: File or Declared makes one index entry, Index wraps the
// entries as JSON, and the inherited Zip and Entry put that text in an archive for
// Importer().Import. Tests of a broken index skip Index and write the JSON by hand.
class ModrinthTest : public WithFakeServer<ArchiveTest> {
 protected:
  // Each call makes a new importer with its own client over the same store_, so a later import in
  // a test starts with whatever the earlier ones stored. The default of five seconds leaves
  // ordinary downloads ample time; only the time limit test shortens it.
  ModrinthImporter Importer(std::chrono::milliseconds timeout = 5s,
                            importer::ImportLimits limits = {}) {
    return ModrinthImporter(store_.Str(), http::Client(timeout), std::move(limits));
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
  // An index entry; what is not given is not declared.
  static object File(std::string path, array downloads, std::string sha1 = "",
                     std::optional<std::string> client = "required",
                     std::optional<std::int64_t> size = std::nullopt, std::string sha512 = "") {
    // The sha1 key is written even when the argument is empty, whereas sha512, fileSize and env
    // are left out altogether. The tests rely on an empty SHA-1 imposing no check: mods/c.jar
    // passes "" and is still expected in the list.
    object hashes{{"sha1", sha1}};
    if (!sha512.empty()) hashes["sha512"] = sha512;
    object f{{"path", path}, {"hashes", hashes}, {"downloads", downloads}};
    // Tests whether a size was given, not whether it is nonzero, so a declared size of 0 does
    // reach the index. The "declared empty" case depends on this.
    if (size) f["fileSize"] = *size;
    // An empty client string still writes an env object, which differs from nullopt, where env is
    // absent. DownloadsWantedFilesAndTakesOverrides uses both and expects both files to be
    // requested; of the values tried there, only "unsupported" keeps a file from being fetched.
    if (client) f["env"] = object{{"client", *client}, {"server", "unsupported"}};
    return f;
  }
  // An index entry declaring all of `content`: size, SHA-1 and SHA-512.
  static object Declared(std::string path, std::string url, std::string_view content) {
    return File(std::move(path), array{std::move(url)}, Sha1Hex(content), "required",
                static_cast<std::int64_t>(content.size()), Sha512Hex(content));
  }
  static std::string Sha512Hex(std::string_view content) {
    crypto::Sha512Hasher h;
    h.Update(content);
    return h.FinishHex();
  }
};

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
  // Same digest as Sha1Hex(b) but in capitals, to separate a harmless difference in spelling from
  // the real mismatch of shaderpacks/d.zip.
  std::string upperB = Sha1Hex(b);
  std::transform(upperB.begin(), upperB.end(), upperB.begin(), ::toupper);
  // Each entry takes a different way through the importer: fully declared, unsupported on the
  // client, optional behind a redirect, dead first address, no address, no env, wrong digest, and
  // a redirect out of HTTP. The order matters, because the expected list, log and request paths
  // below all follow it.
  array files{
      Declared("mods/a.jar", server_->URL("/a.jar"), a),
      File("mods/server.jar", array{server_->URL("/server-only.jar")}, "", "unsupported"),
      File("mods/b.jar", array{server_->URL("/mirror/b.jar")}, upperB, "optional"),
      File("mods/dead.jar", array{server_->URL("/dead.jar"), server_->URL("/c.jar")}),
      File("mods/none.jar", array{}),
      File("mods/c.jar", array{server_->URL("/c.jar")}, "", std::nullopt),
      File("shaderpacks/d.zip", array{server_->URL("/d.zip")}, Sha1Hex("something else"), ""),
      File("mods/file.jar", array{server_->URL("/to-file")}),
  };
  // The two directory entries, one of them placed after a file inside it, must add nothing to the
  // list. Of the three override folders only overrides/ is taken, and its prefix is dropped:
  // overrides/config/a.cfg becomes config/a.cfg.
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
  // d.zip differs from the digest the index declares: never stored, skipped like any failed
  // download. b.jar's digest differs only in letter case: the same digest, so taken (with the
  // warning a byte-for-byte comparison gives).
  std::vector<ModpackFile> want{
      {0, "mods/a.jar", Sha1Hex(a), 5, server_->URL("/a.jar")},
      {0, "mods/b.jar", Sha1Hex(b), 5, server_->URL("/mirror/b.jar")},
      {0, "mods/c.jar", Sha1Hex(c), 5, server_->URL("/c.jar")},
      {0, "config/a.cfg", Sha1Hex("cfg"), 3, ""},
  };
  // Compares order as well as content. mods/b.jar keeps the address from the index, /mirror/b.jar,
  // not the /b.jar it was redirected to, and an override has an empty address.
  EXPECT_EQ(*list, want);

  auto messages = log.Messages();
  // Seven files log a "Downloading" line or a missing address, and four of them add a warning: a
  // 1, b 2, dead 2, none 1, c 1, d 2 and file 2 make 11. It must be an ASSERT, since the code
  // below takes ten messages and then reads messages[10].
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
      "Modrinth Importer: WARN - Failed to download/process 'shaderpacks/d.zip': SHA-1 " +
          Sha1Hex(d) + " where the pack declares " + Sha1Hex("something else"),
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
  std::vector<std::string> stored{Sha1Hex(a), Sha1Hex(b), Sha1Hex(c), Sha1Hex("cfg")};
  // Stored() is compared as a whole vector, so the expected digests have to be in sorted order
  // too. Four digests mean that neither the shader with the wrong digest nor the local file got
  // in.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(Stored(), stored);
  // Failed downloads must not leave partial files behind either; Stored() alone would not show
  // that, so the directory is listed separately.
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
      // Blanks that deflate to almost nothing: refused by the archive's ratio limit before
      // anything is read.
      {"bomb",
       array{object{{"name", "modrinth.index.json"},
                    {"repeat", object{{"byte", " "}, {"count", (64 << 20) + 1}}},
                    {"method", "deflate"}}},
       "zip: entry \"modrinth.index.json\" expands from "},
  };
  // Only the start of each error is compared, because what follows comes from the JSON parser or
  // gives the measured sizes. The index must sit at the archive's root: under pack/ it counts as
  // not found.
  for (const auto& c : cases) {
    auto list = Importer().Import(Zip(c.entries));
    ASSERT_FALSE(list) << c.name;
    EXPECT_TRUE(list.error().Text().starts_with(c.wantPrefix))
        << c.name << ": " << list.error().Text();
  }
  // Without that limit, the index's own limit stops the read.
  auto bomb =
      Importer(5s, importer::ImportLimits{.Archive = {.MaxRatio = 2000}})
          .Import(Zip(array{object{{"name", "modrinth.index.json"},
                                   {"repeat", object{{"byte", " "}, {"count", (64 << 20) + 1}}},
                                   {"method", "deflate"}}}));
  ASSERT_FALSE(bomb);
  // The entry holds (64 << 20) + 1 = 67108865 blanks, one byte over the limit in the message.
  // Deflate cannot shrink data by much more than 1000 to 1, so a MaxRatio of 2000 lets the entry
  // past the ratio check and leaves the index's own limit to stop it.
  EXPECT_EQ(
      bomb.error().Text(),
      "failed to parse modrinth.index.json: modrinth.index.json is larger than 67108864 bytes");
  // An empty file list is a valid pack: the import succeeds with an empty result instead of an
  // error.
  auto empty = Importer().Import(Zip(array{Entry("modrinth.index.json", "{\"files\": []}")}));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(ModrinthTest, HostilePathsFailBeforeAnyDownload) {
  server_->SetRoutes({{"/x.jar", object{{"body", "x"}}}});
  for (std::string bad :
       {"../../.bashrc", "/home/user/.profile", "mods/../../x", "C:\\x.jar", "mods\\x.jar", ""}) {
    // The good entry comes first on purpose. An importer that checked each path just before its
    // download would already have fetched /x.jar when it met the bad one, and the check for no
    // requests at the end of the test would fail.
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
  // The index "{}" has no files and is accepted, as the clash and override tests also assume, so
  // the error here can only come from the override's path.
  auto override = Importer().Import(
      Zip(array{Entry("modrinth.index.json", "{}"), Entry("overrides/../escape", "x")}));
  ASSERT_FALSE(override);
  EXPECT_TRUE(base::Is(override.error(), zip::ErrUnsafePath));
  // Covers every import in this test at once, since nothing clears the request record in between.
  // The two that succeed must not fetch anything either.
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(ModrinthTest, SlowDownloadIsSkippedAtTheTimeLimit) {
  // The delay outlasts the 300ms limit given to the importer below. The slow file is listed first,
  // so the fast one shows that the import goes on after a timeout and that the next download gets
  // time of its own.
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
  // Three messages: the start of the slow download, its warning, and the start of the fast one.
  // The warning is therefore messages[1].
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(
      messages[1].starts_with("Modrinth Importer: WARN - Failed to download/process "
                              "'mods/slow.jar': Get \"" +
                              server_->URL("/slow.jar")))
      << messages[1];
}

TEST_F(ModrinthTest, LyingServerIsSkippedAndLeavesNothing) {
  // The response announces 1000000 bytes but carries 500000. The index declares neither size nor
  // digest for this file, so the announced length is the only thing that can show the body is
  // incomplete.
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

// Unlike a failed download, an override that cannot be read ends the import, and its error must
// still be recognisable as zip::ErrChecksum. good.txt comes before the damaged entry and stays in
// the store: a failed import does not take back what it has already stored.
TEST_F(ModrinthTest, OverrideFailureIsReturnedUnchanged) {
  auto list = Importer().Import(Zip(
      array{Entry("modrinth.index.json", "{}"), Entry("overrides/good.txt", "good"),
            object{{"name", "overrides/bad.txt"}, {"data", "bad content"}, {"damage", "crc"}}}));
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), zip::ErrChecksum)) << list.error().Text();
  EXPECT_EQ(Stored(), std::vector<std::string>{Sha1Hex("good")});
}

TEST_F(ModrinthTest, DownloadsThatDifferFromTheIndexAreNeverStored) {
  std::string good = "the real mod", other = "something else entirely";
  server_->SetRoutes(
      {{"/good.jar", object{{"body", good}}},
       {"/other.jar", object{{"body", other}}},
       {"/long.jar", object{{"repeat", object{{"byte", "l"}, {"count", 3 << 20}}}}}});
  std::string url = server_->URL("/good.jar"), otherURL = server_->URL("/other.jar");
  // `good` is 12 bytes long, so the two size cases declare 13 and 11. The expected texts are then
  // "12 bytes where the pack declares 13" and "larger than the 11 bytes the pack declares".
  auto size = static_cast<std::int64_t>(good.size());
  struct Case {
    std::string Name;
    object File;
    std::string Want;  // the failure after "Failed to download/process '<path>': "
  };
  // Each case breaks one declaration and leaves the others right or absent, so the message shows
  // which check fired. A correct SHA-1 and size do not make up for a wrong SHA-512: each declared
  // value has to match. A file that is too long is reported without its real length, because
  // reading stops before that is known.
  const std::vector<Case> cases = {
      {"SHA-1", File("mods/x.jar", array{otherURL}, Sha1Hex(good)),
       "SHA-1 " + Sha1Hex(other) + " where the pack declares " + Sha1Hex(good)},
      {"SHA-512",
       File("mods/x.jar", array{otherURL}, "", "required", std::nullopt, Sha512Hex(good)),
       "SHA-512 " + Sha512Hex(other) + " where the pack declares " + Sha512Hex(good)},
      {"SHA-512 beside a right SHA-1",
       File("mods/x.jar", array{url}, Sha1Hex(good), "required", size, Sha512Hex(other)),
       "SHA-512 " + Sha512Hex(good) + " where the pack declares " + Sha512Hex(other)},
      {"shorter than declared", File("mods/x.jar", array{url}, "", "required", size + 1),
       std::to_string(size) + " bytes where the pack declares " + std::to_string(size + 1)},
      {"longer than declared", File("mods/x.jar", array{url}, "", "required", size - 1),
       "larger than the " + std::to_string(size - 1) + " bytes the pack declares"},
      // The transfer ends at the declared size: 3 MiB are offered, a few KiB read at most.
      {"much longer than declared",
       File("mods/x.jar", array{server_->URL("/long.jar")}, "", "required", 10),
       "larger than the 10 bytes the pack declares"},
      {"declared empty", File("mods/x.jar", array{url}, "", "required", 0),
       "larger than the 0 bytes the pack declares"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The broken file precedes a good one that declares everything, which shows in each round that
    // the failure affects only its own entry.
    auto list = Importer().Import(Zip(array{
        Entry("modrinth.index.json", Index(array{c.File, Declared("mods/ok.jar", url, good)}))}));
    ASSERT_TRUE(list) << c.Name << ": " << list.error().Text();
    EXPECT_EQ(*list, (std::vector<ModpackFile>{{0, "mods/ok.jar", Sha1Hex(good), size, url}}))
        << c.Name;
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 3u) << c.Name;
    EXPECT_EQ(messages[1],
              "Modrinth Importer: WARN - Failed to download/process 'mods/x.jar': " + c.Want)
        << c.Name;
    // The store is kept between rounds, yet it must hold exactly one file: mods/ok.jar has the
    // same content, and so the same digest, each time. Anything stored for mods/x.jar would appear
    // as a second digest, except where its body is `good` itself.
    EXPECT_EQ(Stored(), std::vector<std::string>{Sha1Hex(good)}) << c.Name;
    EXPECT_TRUE(List(store_.Path() / ".incoming").empty()) << c.Name;
  }
}

TEST_F(ModrinthTest, DownloadAndImportSizeLimits) {
  std::string kb(1000, 'k');
  server_->SetRoutes({{"/kb", object{{"body", kb}}},
                      {"/two-kb", object{{"repeat", object{{"byte", "t"}, {"count", 2000}}}}},
                      {"/tiny", object{{"body", "tiny"}}}});
  {
    // A download beyond its limit is skipped like any failed download; the others go on.
    LogCapture log;
    // With a limit of 1500 bytes the first file (2000) is too large and the second (1000) fits. No
    // sizes are declared here, so the excess can only be noticed during the transfer.
    auto list =
        Importer(5s, {.MaxDownloadBytes = 1500})
            .Import(
                Zip(array{Entry("modrinth.index.json",
                                Index(array{File("mods/big.jar", array{server_->URL("/two-kb")}),
                                            File("mods/kb.jar", array{server_->URL("/kb")})}))}));
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(
        *list,
        (std::vector<ModpackFile>{{0, "mods/kb.jar", Sha1Hex(kb), 1000, server_->URL("/kb")}}));
    EXPECT_EQ(log.Messages()[1],
              "Modrinth Importer: WARN - Failed to download/process 'mods/big.jar': download "
              "larger than the limit of 1500 bytes");
    EXPECT_EQ(Stored(), std::vector<std::string>{Sha1Hex(kb)});
  }
  {
    // A declared size beyond the download limit is not even requested.
    server_->ClearRequests();
    LogCapture log;
    auto list =
        Importer(5s, {.MaxDownloadBytes = 1500})
            .Import(Zip(array{Entry("modrinth.index.json",
                                    Index(array{File("mods/big.jar", array{server_->URL("/two-kb")},
                                                     "", "required", 2000)}))}));
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_TRUE(list->empty());
    // The warning is the second message even though nothing is requested: the file is announced in
    // the log before its declared size is checked.
    EXPECT_EQ(log.Messages()[1],
              "Modrinth Importer: WARN - Failed to download/process 'mods/big.jar': the pack "
              "declares 2000 bytes, more than the download limit of 1500");
    EXPECT_TRUE(server_->Requests().empty());
  }
  {
    // Declared sizes beyond the import's limit: refused before any download.
    server_->ClearRequests();
    auto list =
        Importer(5s, {.MaxImportBytes = 1500})
            .Import(Zip(array{
                Entry("modrinth.index.json",
                      Index(array{
                          File("mods/a.jar", array{server_->URL("/kb")}, "", "required", 1000),
                          File("mods/b.jar", array{server_->URL("/kb")}, "", "required", 1000)})),
                Entry("overrides/c.txt", "c")}));
    ASSERT_FALSE(list);
    EXPECT_TRUE(base::Is(list.error(), importer::ErrTooLarge));
    EXPECT_TRUE(importer::IsRefusal(list.error()));
    // The total counts override files along with the declared sizes: 1000 + 1000 + 1 for c.txt =
    // 2001. Unlike the limit on a single download, going over this one refuses the whole pack.
    EXPECT_EQ(list.error().Text(),
              "the pack's files hold 2001 bytes, more than the import limit of 1500");
    EXPECT_TRUE(server_->Requests().empty());
  }
  {
    // Undeclared sizes: the import's limit less the override files bounds what downloads store.
    LogCapture log;
    auto list =
        Importer(5s, {.MaxImportBytes = 1500})
            .Import(Zip(array{Entry("modrinth.index.json",
                                    Index(array{File("mods/a.jar", array{server_->URL("/kb")}),
                                                File("mods/b.jar", array{server_->URL("/kb")}),
                                                File("mods/t.jar", array{server_->URL("/tiny")})})),
                              Entry("overrides/c.txt", std::string(100, 'c'))}));
    ASSERT_TRUE(list) << list.error().Text();
    // Starting from 1500, the 100 bytes of c.txt leave 1400 for downloads. mods/a.jar takes 1000,
    // so 400 remain; mods/b.jar needs 1000 and is skipped, and the 4 bytes of mods/t.jar still
    // fit. A skipped file does not use up the allowance.
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].RelativePath, "mods/a.jar");
    EXPECT_EQ((*list)[1].RelativePath, "mods/t.jar");
    EXPECT_EQ((*list)[2].RelativePath, "c.txt");
    EXPECT_EQ(log.Messages()[2],
              "Modrinth Importer: WARN - Failed to download/process 'mods/b.jar': download "
              "larger than the limit of 400 bytes");
  }
}

TEST_F(ModrinthTest, PathsThatClashAreRefusedBeforeAnyDownload) {
  server_->SetRoutes({{"/x.jar", object{{"body", "x"}}}});
  std::string url = server_->URL("/x.jar");
  struct Case {
    std::string Name;
    array Entries;
    base::Error Cause;
  };
  // Paths are compared as a file system that ignores letter case and Unicode form would see them.
  // The accented name is written once as the single character c3 a9 and once as "e" plus the
  // combining accent cc 81. mods/x.jar cannot be both a file and a directory, and "aux" is a
  // reserved device name on Windows even with an extension. When editing the hex escapes, keep a
  // character that is not a hex digit after them, or the escape swallows it.
  const std::vector<Case> cases = {
      {"two index paths in other letter case",
       array{Entry("modrinth.index.json",
                   Index(array{File("mods/A.jar", array{url}), File("mods/a.JAR", array{url})}))},
       zip::ErrPathConflict},
      {"an index path and an override in NFD",
       array{
           Entry("modrinth.index.json", Index(array{File("config/caf\xc3\xa9.toml", array{url})})),
           Entry("overrides/config/cafe\xcc\x81.toml", "o")},
       zip::ErrPathConflict},
      {"an override that is a directory of an index file",
       array{Entry("modrinth.index.json", Index(array{File("mods/x.jar/inner", array{url})})),
             Entry("overrides/mods/x.jar", "o")},
       zip::ErrPathConflict},
      {"a device name",
       array{Entry("modrinth.index.json", Index(array{File("mods/aux.jar", array{url})}))},
       zip::ErrUnsafePath},
      {"an override with a trailing dot",
       array{Entry("modrinth.index.json", "{}"), Entry("overrides/config./a.txt", "o")},
       zip::ErrUnsafePath},
  };
  for (const auto& c : cases) {
    auto list = Importer().Import(Zip(c.Entries));
    ASSERT_FALSE(list) << c.Name;
    EXPECT_TRUE(base::Is(list.error(), c.Cause)) << c.Name << ": " << list.error().Text();
    // Both causes, conflict and unsafe path, must count as a refusal of the pack, the same class
    // that the import size limit belongs to.
    EXPECT_TRUE(importer::IsRefusal(list.error())) << c.Name;
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(Stored().empty());
}

// Downloads through the importer as the endpoint builds it: its connections go to public
// addresses and the allowed networks only, checked on every connection.
class ModrinthDestinationTest : public ModrinthTest {
 protected:
  ModrinthImporter Filtered(std::string_view allow) {
    auto networks = http::ParseNetworks(allow);
    // A method that returns a value cannot use ASSERT_TRUE, so a list that fails to parse is
    // recorded with EXPECT_TRUE. Pass only lists ParseNetworks accepts; the empty string is one
    // and allows nothing beyond public addresses.
    EXPECT_TRUE(networks.has_value());
    importer::ImportSettings settings;
    settings.Downloads = std::make_shared<http::AddressFilter>(std::move(*networks));
    return ModrinthImporter(store_.Str(), settings);
  }
  // Takes a vector of pairs so that the files keep the order given, which the tests rely on when
  // they pick log messages by index.
  fs::path Pack(const std::vector<std::pair<std::string, std::string>>& files) {
    array list;
    for (const auto& [path, url] : files) list.push_back(File(path, array{url}));
    return Zip(array{Entry("modrinth.index.json", Index(list))});
  }
};

TEST_F(ModrinthDestinationTest, LoopbackIsNeverFetchedUnlessAllowed) {
  server_->SetRoutes({{"/secret", object{{"body", "internal answer"}}}});
  std::string port = std::to_string(server_->Port());
  LogCapture log;
  auto list =
      Filtered("").Import(Pack({{"mods/a.jar", server_->URL("/secret")},
                                {"mods/b.jar", "http://localhost:" + port + "/secret"},
                                {"mods/c.jar", "http://[::1]:" + port + "/secret"},
                                {"mods/d.jar", "http://[::ffff:127.0.0.1]:" + port + "/secret"},
                                {"mods/e.jar", "http://0.0.0.0:" + port + "/secret"}}));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  auto messages = log.Messages();
  ASSERT_EQ(messages.size(), 10u);
  EXPECT_EQ(messages[1],
            "Modrinth Importer: WARN - Failed to download/process 'mods/a.jar': Get \"" +
                server_->URL("/secret") +
                "\": connection to 127.0.0.1 refused: not a public address");
  // Each of the five files logs its download and then its warning, so the warnings are at the odd
  // positions 1, 3, 5, 7 and 9.
  for (std::size_t i = 1; i < messages.size(); i += 2)
    EXPECT_NE(messages[i].find("refused: not a public address"), std::string::npos) << messages[i];
  EXPECT_TRUE(server_->Requests().empty());  // not even a connection
  EXPECT_TRUE(Stored().empty());

  // Allowed, the same address serves the pack.
  auto allowed =
      Filtered("10.0.0.0/8, 127.0.0.1/32").Import(Pack({{"mods/a.jar", server_->URL("/secret")}}));
  ASSERT_TRUE(allowed) << allowed.error().Text();
  EXPECT_EQ(*allowed, (std::vector<ModpackFile>{{0, "mods/a.jar", Sha1Hex("internal answer"), 15,
                                                 server_->URL("/secret")}}));
}

TEST_F(ModrinthDestinationTest, RedirectsAreCheckedAtEveryConnection) {
  // A mirror on an allowed address sends the download to one that is not.
  FakeServer inner("127.0.0.2");
  inner.SetRoutes({{"/secret", object{{"body", "internal answer"}}}});
  server_->SetRoutes({{"/mirror", object{{"redirect", inner.URL("/secret")}}},
                      {"/fine", object{{"redirect", "/ok"}}},
                      {"/ok", object{{"body", "ok"}}}});
  LogCapture log;
  auto list = Filtered("127.0.0.1")
                  .Import(Pack({{"mods/a.jar", server_->URL("/mirror")},
                                {"mods/b.jar", server_->URL("/fine")}}));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list,
            (std::vector<ModpackFile>{{0, "mods/b.jar", Sha1Hex("ok"), 2, server_->URL("/fine")}}));
  // The message names the address from the index but the host of the redirect, since the refusal
  // comes at the second connection.
  EXPECT_EQ(log.Messages()[1],
            "Modrinth Importer: WARN - Failed to download/process 'mods/a.jar': Get \"" +
                server_->URL("/mirror") +
                "\": connection to 127.0.0.2 refused: not a public address");
  // /mirror was answered, so the first connection was allowed, and /fine shows that a redirect
  // staying on an allowed address is still followed. The refusal therefore concerns the
  // destination, not redirects as such.
  EXPECT_EQ(server_->Paths(), (std::vector<std::string>{"/mirror", "/fine", "/ok"}));
  EXPECT_TRUE(inner.Requests().empty());
  EXPECT_EQ(Stored(), std::vector<std::string>{Sha1Hex("ok")});
}

}  // namespace
