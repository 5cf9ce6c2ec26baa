/*
 * Drives the CurseForge importer against a local fake server, with small archives built for each
 * test. A test sets the server's routes, makes an importer bound to that server's URL, and then
 * compares the returned file list or error with three side records: the log lines, the server's
 * request log and the contents of the store. Together the tests fix one division: a mod whose info
 * or download fails is logged and skipped, while an unsafe path, a name clash or an oversized pack
 * fails the whole import. They also hold the importer to its order of work, in which names and
 * declared sizes are checked before the first download.
 */
#include "core/importer/curseforge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.h"
#include "lib/zip/limits.h"
#include "lib/zip/paths.h"
#include "lib/zip/zip.h"

namespace {

using namespace testsupport;
using boost::json::array;
using boost::json::object;
using importer::CurseForgeImporter;
using models::ModpackFile;
using namespace std::chrono_literals;

// Api() routes require this value and Importer() sends it by default, so both sides change
// together when it is edited.
constexpr std::string_view Key = "test-key";

// Joins the per-test work and store directories of ArchiveTest with the suite-wide server.
// GoogleTest builds a new fixture for each test, so the store starts empty every time, while the
// server object lives on and only its request log is emptied in between.
class CurseForgeTest : public WithFakeServer<ArchiveTest> {
 protected:
  // Each call gives a new importer over the same store_ and tmp_, so a test that imports twice
  // carries over only what is on disk. Both clients are passed in without a destination filter,
  // which is what lets downloads from the loopback server succeed; the constructor that takes no
  // clients refuses them.
  CurseForgeImporter Importer(std::string key = std::string(Key),
                              importer::ImportLimits limits = {}) {
    return CurseForgeImporter(store_.Str(), std::move(key), tmp_.Str(), http::Client(5s),
                              http::Client(5s), server_->URL(), std::move(limits));
  }
  // `overrides` names the archive folder whose entries are unpacked into the pack;
  // OverridePrefixRules passes another name to show that the manifest decides it.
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
  // The two ids become the numbers in the API path: ManifestFile(100, 1000) makes the importer ask
  // for /v1/mods/100/files/1000.
  static object ManifestFile(int project, int file) {
    return object{{"projectID", project}, {"fileID", file}, {"required", true}};
  }
  // An API route that insists on the key.
  static object Api(const object& body, int status = 200) {
    // A request whose x-api-key is missing or different gets 403 Forbidden in place of this status
    // and body, so a test passing through such a route also proves that the key was sent.
    return object{{"status", status},
                  {"body", boost::json::serialize(body)},
                  {"require", object{{"x-api-key", Key}}}};
  }
  static object Info(int id, std::string fileName, std::optional<std::string> url) {
    // Without a url the member is still sent, as an explicit JSON null. A member that is absent
    // altogether is tried separately, by the `nourl` slug in DownloadModpackFromURL.
    boost::json::value u = nullptr;
    if (url) u = boost::json::string(*url);
    return object{{"data", object{{"id", id}, {"fileName", fileName}, {"downloadUrl", u}}}};
  }
  // File info declaring a length and digests, as the API states them.
  static object Described(int id, std::string fileName, std::string url, std::int64_t length,
                          std::string sha1) {
    object info = Info(id, std::move(fileName), std::move(url));
    // A reference into `info`, so the members added below end up in the object that is returned.
    object& data = info["data"].as_object();
    data["fileLength"] = length;
    // The first digest belongs to another algorithm and matches no body served here. A mod
    // described this way is accepted only if the importer picks the digest by its `algo` number, 1
    // for SHA-1, and not by its place in the list.
    data["hashes"] = array{object{{"value", "0123456789abcdef0123456789abcdef"}, {"algo", 2}},
                           object{{"value", std::move(sha1)}, {"algo", 1}}};
    return info;
  }
  TempDir tmp_;  // the importer's directory for downloaded archives
};

// One import mixes six mods, of which two succeed and four fail in different ways, with override
// entries. The result must hold the good mods in manifest order followed by the overrides in
// archive order, since the lists are compared element by element.
TEST_F(CurseForgeTest, DownloadsModsSkipsFailuresAndTakesOverrides) {
  std::string alpha(300000, 'a');
  std::string beta = "beta jar";
  // The failures are spread over both phases: 1001 has no info, 1002 has a null URL and 1005
  // carries text where a number belongs, while 1003 is described properly but its download path
  // has no route and so answers 404. File 1004 succeeds with two twists, a name containing `./`
  // and a URL that redirects.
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
  // The manifest stands after an override entry, so the importer can't rely on meeting it first.
  // Directory entries produce no files, and the folder name is matched with its letter case, which
  // leaves `Overrides/case.txt` out.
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
  // `sub/./beta.jar` is listed in its cleaned form, mods/sub/beta.jar. Its URL stays the one the
  // API gave, not the address the redirect led to. Overrides have no URL, and their sizes are
  // those of the contents: `x = 1` is 5 bytes and `fov:90` is 6.
  std::vector<ModpackFile> want{
      {0, "mods/alpha.jar", Sha1Hex(alpha), static_cast<std::int64_t>(alpha.size()),
       server_->URL("/dl/alpha.jar")},
      {0, "mods/sub/beta.jar", Sha1Hex(beta), static_cast<std::int64_t>(beta.size()),
       server_->URL("/dl/redirect")},
      {0, "config/x.toml", Sha1Hex("x = 1"), 5, ""},
      {0, "options.txt", Sha1Hex("fov:90"), 6, ""},
  };
  EXPECT_EQ(*list, want);
  // The store names a file by the lower-case hex SHA-1 of its contents, not by its path in the
  // pack.
  EXPECT_EQ(ReadFile(store_.Path() / Sha1Hex(alpha)), alpha);

  // Every mod is described before the first download, so the API's warnings come first.
  auto messages = log.Messages();
  // Six mods less the two that succeed leave four warnings. This is an ASSERT because the lines
  // below index the vector.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0],
            "Importer: WARN - Could not get info for fileID 1001, skipping. Error: bad status "
            "getting file info for fileID 1001: 404 Not Found");
  EXPECT_EQ(messages[1],
            "Importer: WARN - Empty download URL for file 'nourl.jar' (fileID 1002), skipping.");
  // Only the start is compared, since the rest is the JSON decoder's own wording.
  EXPECT_TRUE(
      messages[2].starts_with("Importer: WARN - Could not get info for fileID 1005, "
                              "skipping. Error: failed to decode file info response: "))
      << messages[2];
  EXPECT_EQ(messages[3],
            "Importer: WARN - Failed to process downloaded file 'broken.jar' (fileID 1003), "
            "skipping. Error: bad status downloading file: 404 Not Found");
  // Reduces each request to its kind, so the check is on the phases alone. Six API calls come
  // first, then four downloads: alpha.jar, the missing file, the redirect and beta.jar, because a
  // followed redirect is a request of its own.
  std::vector<std::string> order;
  for (const auto& p : server_->Paths())
    order.push_back(p.starts_with("/v1/") ? "api" : "download");
  EXPECT_EQ(order, (std::vector<std::string>{"api", "api", "api", "api", "api", "api", "download",
                                             "download", "download", "download"}));

  // The key goes to the API only.
  for (const auto& r : server_->Requests()) {
    if (r.Path.starts_with("/v1/")) {
      EXPECT_EQ(r.Headers.at("x-api-key").as_string(), Key) << r.Path;
    } else {
      EXPECT_FALSE(r.Headers.contains("x-api-key")) << r.Path;
    }
  }
  // Files are written under .incoming before they take their final name. The directory may be
  // absent, but if it exists nothing may remain in it after an import.
  if (fs::exists(store_.Path() / ".incoming")) {
    EXPECT_TRUE(List(store_.Path() / ".incoming").empty());
  }
}

// A rejected key isn't fatal: the 403 is treated like any other failed info request, so the import
// still succeeds with the overrides alone.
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

// Without a readable manifest there is nothing to import, so each of these archives must give an
// error and not an empty list.
TEST_F(CurseForgeTest, ArchiveAndManifestFailures) {
  // The name must match exactly, at the root of the archive and in lower case. Wrong JSON types
  // count as parse failures, such as a string for projectID or 1.5 for a whole number, and so does
  // an entry whose checksum doesn't match its data. Only prefixes are compared, because the
  // parser's detail follows them.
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
  // Checked once after the loop, as the log isn't cleared between cases: none of the archives led
  // to a request.
  EXPECT_TRUE(server_->Requests().empty());
}

// The prefix is the manifest's folder name plus a slash, and it is cut from the path of each entry
// taken.
TEST_F(CurseForgeTest, OverridePrefixRules) {
  // No override folder named: the prefix is "/", which no entry here begins with.
  auto none = Importer().Import(
      Zip(array{Entry("manifest.json", "{\"files\": []}"), Entry("overrides/a.txt", "a")}));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // With `extra` the prefix is `extra/`. It matches extra/b/c.txt, which becomes b/c.txt, but not
  // extras/d.txt, whose sixth character is `s` and not the slash. Comparing without the slash
  // would take both. The usual `overrides` folder has no special standing once another is named.
  auto custom = Importer().Import(Zip(array{
      Entry("manifest.json", boost::json::serialize(Manifest(array{}, "extra"))),
      Entry("overrides/a.txt", "a"), Entry("extra/b/c.txt", "c"), Entry("extras/d.txt", "d")}));
  ASSERT_TRUE(custom) << custom.error().Text();
  EXPECT_EQ(*custom, (std::vector<ModpackFile>{{0, "b/c.txt", Sha1Hex("c"), 1, ""}}));
}

// An unsafe path ends the whole import, unlike a failed download, which costs only that mod.
TEST_F(CurseForgeTest, HostilePathsFailTheImport) {
  // An override entry: refused before any API call or storing.
  auto override = Importer().Import(
      Zip(array{Entry("manifest.json", boost::json::serialize(Manifest(array{ManifestFile(1, 2)}))),
                Entry("overrides/ok.txt", "ok"), Entry("overrides/../../escape.txt", "x")}));
  ASSERT_FALSE(override);
  EXPECT_TRUE(base::Is(override.error(), zip::ErrUnsafePath)) << override.error().Text();
  EXPECT_TRUE(server_->Requests().empty());
  // ok.txt comes before the bad entry in the archive, so an empty store shows that all override
  // paths are checked before the first one is written.
  EXPECT_TRUE(Stored().empty());

  // A file name from the API: refused before its download.
  for (std::string bad : {"../escape.jar", "/abs.jar", "a\\b.jar", ""}) {
    // Emptied on each round so that the path comparison at the end of the loop sees only the
    // requests of this name.
    server_->ClearRequests();
    server_->SetRoutes({{"/v1/mods/1/files/2", Api(Info(2, bad, server_->URL("/dl/x")))},
                        {"/dl/x", object{{"body", "x"}}}});
    auto list = Importer().Import(Zip(array{
        Entry("manifest.json", boost::json::serialize(Manifest(array{ManifestFile(1, 2)})))}));
    ASSERT_FALSE(list) << bad;
    EXPECT_TRUE(base::Is(list.error(), zip::ErrUnsafePath)) << bad;
    EXPECT_TRUE(list.error().Text().starts_with("file name of fileID 2: ")) << list.error().Text();
    // /dl/x would have answered, so its absence from the log shows that the name was checked
    // before the download began.
    EXPECT_EQ(server_->Paths(), std::vector<std::string>{"/v1/mods/1/files/2"}) << bad;
  }
}

// The slug is the last path segment after trailing slashes are dropped and percent escapes
// decoded; query and fragment don't count. The segment is taken whatever it says, so `pack/files`
// gives `files`. An address without a path gives `.`, and one whose path is only slashes gives
// `/`; neither is an error here.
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
  // A space in the host and `%zz`, which isn't a valid escape, make the address unparsable, the
  // one case here that returns an error.
  auto bad = CurseForgeImporter::slugFromURL("https://exa mple.com/%zz");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid url: ")) << bad.error().Text();
}

// Follows the whole chain: slug from the address, project id from the search, file list of that
// project, download into tmp_. The first entry is the one used in both lists, project 77 before 78
// and p.zip before the older file.
TEST_F(CurseForgeTest, DownloadModpackFromURL) {
  LogCapture log;
  std::string archive(100000, 'z');
  // Each failing slug breaks the chain at a later link: `nothing` finds no project,
  // `empty-project` has a null file list, `dead` names an address that can't be reached, and
  // `nourl` has a file without a downloadUrl.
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
    // Has to be an ASSERT: the substr below subtracts both lengths from the path's size and relies
    // on both parts being present.
    ASSERT_TRUE(path->starts_with(prefix) && path->ends_with(".zip")) << *path;
    // Cuts off the prefix and the 4 characters of `.zip`, so `modpack-123.zip` would leave `123`.
    std::string digits = path->substr(prefix.size(), path->size() - prefix.size() - 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *path;
  }
  EXPECT_EQ(ReadFile(*path), archive);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the owner may read or write the downloaded archive.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Importer: Extracted slug 'my-pack' from URL",
                                "Importer: Found projectID 77 for slug 'my-pack'",
                                "Importer: Found download URL: " + server_->URL("/dl/p.zip"),
                                "Importer: Successfully downloaded modpack to " + *path,
                            }));
  // A successful download is left for the caller to delete. Removing it here lets the last check
  // of this test count only what the failures leave behind.
  fs::remove(*path);

  // A bare slug works in place of a full address. A missing downloadUrl is read as an empty URL,
  // which then fails in the HTTP client as `Get "": `. The wants are prefixes, as transport errors
  // go on with text of their own.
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
  // No failure, wherever it occurred, may leave a partial archive in the directory.
  EXPECT_TRUE(List(tmp_.Path()).empty());
}

// The route matches the encoded query, so a different encoding would miss it and the search would
// fail. A space becomes `+`, `&` becomes %26, `/` becomes %2F and the two UTF-8 bytes of é become
// %C3%A9, while `~._-` stay as they are.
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
  // The search goes by the body and not by the status: this 500 fails because `<html>` isn't JSON,
  // whereas the 418 below carries a proper list and yields its id.
  EXPECT_FALSE(Importer().findModpackBySlug("broken"));
  auto teapot = Importer().findModpackBySlug("teapot");
  ASSERT_TRUE(teapot);
  EXPECT_EQ(*teapot, 4);
}

// A declared length and SHA-1 are both compared with what was received, and a mismatch in either
// one skips the mod and keeps its bytes out of the store. A mod that declares neither is taken as
// it comes.
TEST_F(CurseForgeTest, DownloadsThatDifferFromTheAPIsDescriptionAreNeverStored) {
  std::string jar = "a mod jar", other = "not that jar";
  auto size = static_cast<std::int64_t>(jar.size());
  std::string upper = Sha1Hex(jar);
  // The digest declared for right.jar is in upper case while computed ones are lower case, so
  // accepting it requires a comparison that ignores case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Each bad mod is wrong in one respect only. `a mod jar` has 9 bytes and `not that jar` has 12,
  // so digest.jar declares size + 3 to make the length right and leave just the digest to fail.
  // length.jar has the right digest but declares 10 bytes for 9.
  server_->SetRoutes({
      {"/v1/mods/1/files/10",
       Api(Described(10, "right.jar", server_->URL("/dl/jar"), size, upper))},
      {"/v1/mods/1/files/11",
       Api(Described(11, "digest.jar", server_->URL("/dl/other"), size + 3, Sha1Hex(jar)))},
      {"/v1/mods/1/files/12",
       Api(Described(12, "length.jar", server_->URL("/dl/jar"), size + 1, Sha1Hex(jar)))},
      {"/v1/mods/1/files/13", Api(Info(13, "plain.jar", server_->URL("/dl/other")))},
      {"/dl/jar", object{{"body", jar}}},
      {"/dl/other", object{{"body", other}}},
  });
  array files{ManifestFile(1, 10), ManifestFile(1, 11), ManifestFile(1, 12), ManifestFile(1, 13)};
  LogCapture log;
  auto list = Importer().Import(
      Zip(array{Entry("manifest.json", boost::json::serialize(Manifest(files)))}));
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<ModpackFile>{
                       {0, "mods/right.jar", Sha1Hex(jar), size, server_->URL("/dl/jar")},
                       {0, "mods/plain.jar", Sha1Hex(other), 12, server_->URL("/dl/other")}}));
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "Importer: WARN - Failed to process downloaded file 'digest.jar' (fileID 11), "
                "skipping. Error: SHA-1 " +
                    Sha1Hex(other) + " where the pack declares " + Sha1Hex(jar),
                "Importer: WARN - Failed to process downloaded file 'length.jar' (fileID 12), "
                "skipping. Error: " +
                    std::to_string(size) + " bytes where the pack declares " +
                    std::to_string(size + 1)}));
  // The rejected digest.jar has the same body as plain.jar, so that body is in the store only on
  // account of plain.jar. Digests have no useful order of their own, hence the sort before
  // comparing.
  std::vector<std::string> stored{Sha1Hex(jar), Sha1Hex(other)};
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(Stored(), stored);
}

// Two paths that differ only in letter case would be one file on a case-insensitive file system,
// so they are refused, as are Windows device names. These checks need the names from the API and
// therefore come after the info requests, but before any download.
TEST_F(CurseForgeTest, FileNamesThatClashFailBeforeAnyDownload) {
  // `Want` is the full error text. Overrides are compared after their folder prefix is removed,
  // which is how overrides/MODS/X.jar meets mods/x.jar.
  struct Case {
    std::string Name;
    std::vector<std::string> FileNames;
    array Extra;  // archive entries beside the manifest
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"letter case",
       {"Sodium.jar", "sodium.JAR"},
       array{},
       "file name of fileID 2: paths \"mods/Sodium.jar\" and \"mods/sodium.JAR\" name the same "
       "file"},
      {"a mod against an override",
       {"x.jar"},
       array{Entry("overrides/MODS/X.jar", "o")},
       "file name of fileID 1: paths \"MODS/X.jar\" and \"mods/x.jar\" name the same file"},
      {"a device name",
       {"lpt1.jar"},
       array{},
       "file name of fileID 1: unsafe relative path \"lpt1.jar\": element \"lpt1.jar\" is a "
       "device name on Windows"},
  };
  for (const auto& c : cases) {
    server_->ClearRequests();
    // All names share one download that would succeed, so a missing route can't be the reason that
    // no download appears in the log.
    object routes{{"/dl/x", object{{"body", "x"}}}};
    array files;
    for (std::size_t i = 0; i < c.FileNames.size(); ++i) {
      // File ids count from 1, so the error about fileID 2 in the first case refers to the second
      // name.
      int id = static_cast<int>(i) + 1;
      routes["/v1/mods/1/files/" + std::to_string(id)] =
          Api(Info(id, c.FileNames[i], server_->URL("/dl/x")));
      files.push_back(ManifestFile(1, id));
    }
    server_->SetRoutes(routes);
    // The table is const, so the manifest is added to a copy.
    array entries = c.Extra;
    entries.push_back(Entry("manifest.json", boost::json::serialize(Manifest(files))));
    auto list = Importer().Import(Zip(entries));
    ASSERT_FALSE(list) << c.Name;
    EXPECT_EQ(list.error().Text(), c.Want);
    EXPECT_TRUE(importer::IsRefusal(list.error())) << c.Name;
    for (const auto& p : server_->Paths()) EXPECT_TRUE(p.starts_with("/v1/")) << c.Name << p;
    EXPECT_TRUE(Stored().empty()) << c.Name;
  }
}

// Covers two limits with different outcomes: exceeding the total for an import fails it, while
// exceeding the limit for one download only skips that mod.
TEST_F(CurseForgeTest, ImportSizeLimits) {
  server_->SetRoutes({
      {"/v1/mods/1/files/1", Api(Described(1, "a.jar", server_->URL("/dl/a"), 600, ""))},
      {"/v1/mods/1/files/2", Api(Described(2, "b.jar", server_->URL("/dl/a"), 600, ""))},
      {"/v1/mods/1/files/3", Api(Info(3, "c.jar", server_->URL("/dl/big")))},
      {"/dl/big", object{{"repeat", object{{"byte", "b"}, {"count", 5000}}}}},
  });
  auto manifest = [](array files) { return boost::json::serialize(Manifest(std::move(files))); };
  // Each mod declares 600 bytes and would fit alone, but the sum of 1200 is over 1000. The
  // declared lengths are enough to decide this, so nothing is downloaded.
  auto refused =
      Importer(std::string(Key), {.MaxImportBytes = 1000})
          .Import(Zip(array{
              Entry("manifest.json", manifest(array{ManifestFile(1, 1), ManifestFile(1, 2)}))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the pack's files hold 1200 bytes, more than the import limit of 1000");
  for (const auto& p : server_->Paths()) EXPECT_TRUE(p.starts_with("/v1/")) << p;

  LogCapture log;
  // c.jar serves 5000 bytes and declares no length, so the 4096 limit can only take effect on the
  // transfer itself. The limits not named here keep their defaults.
  auto skipped = Importer(std::string(Key), {.MaxDownloadBytes = 4096})
                     .Import(Zip(array{Entry("manifest.json", manifest(array{ManifestFile(1, 3)})),
                                       Entry("overrides/kept.txt", "kept")}));
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(*skipped, (std::vector<ModpackFile>{{0, "kept.txt", Sha1Hex("kept"), 4, ""}}));
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Importer: WARN - Failed to process downloaded file 'c.jar' "
                                     "(fileID 3), skipping. Error: download larger than the limit "
                                     "of 4096 bytes"});
  EXPECT_EQ(Stored(), std::vector<std::string>{Sha1Hex("kept")});
}

// The address filter applies to downloads and not to the API: both live on the same loopback
// server, yet the API calls go through while the downloads are refused.
TEST_F(CurseForgeTest, DownloadsAreFilteredAndTheAPIIsNot) {
  LogCapture log;
  server_->SetRoutes({
      {"/v1/mods/1/files/2", Api(Info(2, "a.jar", server_->URL("/dl/a")))},
      {"/dl/a", object{{"body", "a"}}},
      {"/v1/mods/search?gameId=432&slug=pack", Api(object{{"data", array{object{{"id", 7}}}}})},
      {"/v1/mods/7/files",
       Api(object{{"data", array{object{{"downloadUrl", server_->URL("/dl/p.zip")}}}}})},
      {"/dl/p.zip", object{{"repeat", object{{"byte", "p"}, {"count", 10000}}}}},
  });
  // Built as the endpoint builds it, with the API on loopback and no network allowed.
  CurseForgeImporter imp(store_.Str(), std::string(Key), tmp_.Str(), server_->URL());
  auto list = imp.Import(Zip(
      array{Entry("manifest.json", boost::json::serialize(Manifest(array{ManifestFile(1, 2)})))}));
  ASSERT_TRUE(list) << list.error().Text();
  // For a mod the refusal is one more skipped download, so the import succeeds with an empty list.
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Importer: WARN - Failed to process downloaded file 'a.jar' "
                                     "(fileID 2), skipping. Error: Get \"" +
                                     server_->URL("/dl/a") +
                                     "\": connection to 127.0.0.1 refused: not a public address"});

  // Here the archive is all that was asked for, so the same refusal is returned as the error.
  auto archive = imp.DownloadModpackFromURL("pack");
  ASSERT_FALSE(archive);
  EXPECT_TRUE(base::Is(archive.error(), http::ErrAddressNotAllowed)) << archive.error().Text();
  EXPECT_TRUE(importer::IsRefusal(archive.error()));
  // Three API requests and no /dl/ path: the refusal comes before any download request is sent.
  EXPECT_EQ(server_->Paths(),
            (std::vector<std::string>{"/v1/mods/1/files/2", "/v1/mods/search?gameId=432&slug=pack",
                                      "/v1/mods/7/files"}));

  // A modpack archive beyond the download limit is cut off and removed.
  auto capped =
      Importer(std::string(Key), {.MaxDownloadBytes = 5000}).DownloadModpackFromURL("pack");
  // This importer has unfiltered clients, so the address passes and the size decides: 10000 bytes
  // are served against a limit of 5000.
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), importer::ErrTooLarge)) << capped.error().Text();
  EXPECT_EQ(capped.error().Text(), "download larger than the limit of 5000 bytes");
  EXPECT_TRUE(List(tmp_.Path()).empty());
}

}  // namespace
