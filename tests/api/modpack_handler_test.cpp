/*
 * Drives the modpack import route from the HTTP form to the stored files. A request passes the
 * administrator check, its form is parsed and the upload goes to a temporary archive; the importer
 * then puts contents into the store under their SHA-1 names, and rows are saved in PostgreSQL. A
 * success also starts the janitor, which deletes stored files that no row refers to. It works
 * apart from the answer, so tests wait for its log line before they judge the store. Local fake
 * servers play the remote hosts, and the tests check answer, tables, directories and log together.
 */
#include "api/modpack_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/modpacks_harness.h"
#include "database/fixture.h"
#include "importer/support.h"

namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using modpackstest::Harness;
using modpackstest::Part;
using testsupport::Entry;
using testsupport::List;
using testsupport::Sha1Hex;
using testsupport::TempDir;

// One database object for the whole process, made on first use; SetUp empties it before each test.
accountstest::Db& db() {
  static accountstest::Db d("modpacks_import");
  return d;
}

// Polls until the log holds `count` janitor completion lines; false after about 30 s.
bool janitorRuns(const accountstest::LogCapture& log, std::size_t count) {
  // 15,000 rounds with 2 ms of sleep make the 30 s; a run that is already over is seen in the
  // first round without sleeping.
  for (int i = 0; i < 15000; ++i) {
    std::size_t n = 0;
    for (const auto& m : log.Messages())
      if (m.starts_with("Janitor: Cleanup complete.")) ++n;
    // Reaching the count ends the wait, but a surplus is a failure: with count 1 and two
    // completion lines the result is false.
    if (n >= count) return n == count;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Counts without waiting. Tests use it after an answer to show that a failed import added no
// janitor run.
std::size_t janitorStarts(const accountstest::LogCapture& log) {
  std::size_t n = 0;
  for (const auto& m : log.Messages())
    if (m == "Janitor: Starting orphaned file cleanup...") ++n;
  return n;
}

// Gives each test empty tables, a store and a directory for temporary archives of its own, plus
// helpers that build archives and forms.
class ImportEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    db().Clear();
    // The handler does not create this directory; without it an upload ends in "Could not create
    // temp file".
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // Returns the bytes of a new archive made from the given entries. The file lies next to tmp_,
  // not in it, so ExpectNoTempFiles does not see it; the counter keeps several archives of one
  // test apart.
  std::string Zip(const array& spec) {
    fs::path p = work_.Path() / ("pack" + std::to_string(n_++) + ".zip");
    testsupport::MakeZip(p, spec);
    return testsupport::ReadFile(p);
  }
  // Builds the usual form fields with a fixed version. Passing nullopt as the archive leaves the
  // file part out altogether, which is not the same as sending an empty file.
  std::vector<Part> Form(std::string type, std::string method, std::optional<std::string> archive,
                         std::string name = "pack", std::string display = "My Pack") {
    std::vector<Part> parts = {{"importerType", std::move(type)},
                               {"importMethod", std::move(method)},
                               {"name", std::move(name)},
                               {"displayName", std::move(display)},
                               {"mcVersion", "1.20.1"}};
    // The third member is the file name, and it is what makes this a file part; a "file" without
    // one is a plain value and is refused as an invalid upload.
    if (archive) parts.push_back({"file", std::move(*archive), "pack.zip"});
    return parts;
  }
  // No temporary archive is left once the answer is in.
  void ExpectNoTempFiles() { EXPECT_EQ(List(tmp_), std::vector<std::string>{}); }

  TempDir work_;
  TempDir store_;
  // Initialised from work_, which therefore has to be declared before it.
  fs::path tmp_ = work_.Path() / "tmp";  // the handler's directory for temporary archives
  int n_ = 0;
};

TEST_F(ImportEndpoint, RefusalsInTheirOrder) {
  std::string zip = Zip(array{Entry("a.txt", "a")});
  struct Case {
    std::string Name;
    std::vector<Part> Parts;
    int Status;
    // Empty where the text depends on the importer; then just the prefix and the closing line feed
    // are checked.
    std::string Body;
  };
  // The first failing check decides the answer: importer type, then the CurseForge key, then the
  // method, then the upload. So curseforge without a key gets 500 although its file is missing
  // too, and simple by url gets 400 although a good archive came along.
  const std::vector<Case> cases = {
      {"no importer type", {{"importMethod", "url"}}, 400, "Invalid importer type\n"},
      {"importer type in other case", Form("CurseForge", "file", zip), 400,
       "Invalid importer type\n"},
      {"curseforge without a key, before the upload", Form("curseforge", "file", std::nullopt), 500,
       "CurseForge API key is not configured on the server\n"},
      {"curseforge without a key, url", Form("curseforge", "url", std::nullopt), 500,
       "CurseForge API key is not configured on the server\n"},
      {"simple by url", Form("simple", "url", zip), 400,
       "Importer type does not support URL import\n"},
      {"modrinth by url", Form("modrinth", "url", std::nullopt), 400,
       "Importer type does not support URL import\n"},
      {"no method",
       {{"importerType", "simple"}, {"file", zip, "p.zip"}},
       400,
       "Invalid import method\n"},
      {"misspelt method", Form("simple", "File", zip), 400, "Invalid import method\n"},
      {"no file part", Form("simple", "file", std::nullopt), 400, "Invalid file upload\n"},
      {"file as a plain value",
       {{"importerType", "simple"}, {"importMethod", "file"}, {"file", zip}},
       400,
       "Invalid file upload\n"},
      {"not an archive", Form("simple", "file", std::string("not a zip at all")), 500, ""},
  };
  // Built without a CurseForge key, which the two curseforge cases depend on.
  Harness h(db().Url(), store_.Str(), tmp_.string());
  accountstest::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = h.Import(c.Parts);
    EXPECT_EQ(r.Status, c.Status);
    if (!c.Body.empty()) {
      EXPECT_EQ(r.Body, c.Body);
    } else {
      EXPECT_TRUE(r.Body.starts_with("Import failed: ")) << r.Body;
      EXPECT_TRUE(r.Body.ends_with("\n"));
    }
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    ExpectNoTempFiles();
  }
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(janitorStarts(log), 0u);  // only a success starts a run
}

// Whatever keeps the body from being read as a form gets this one answer, also when the size is
// not the cause.
TEST_F(ImportEndpoint, BodiesThatAreNotAFormAreTooLarge) {
  Harness h(db().Url(), store_.Str(), tmp_.string());
  std::string auth = "Authorization: Bearer " + modpackstest::Token("admin");
  std::string form = modpackstest::Multipart(Form("simple", "file", Zip(array{Entry("a", "a")})));
  struct Case {
    std::string Name, ContentType, Body;
  };
  // Four bodies have a wrong type, a wrong boundary or a missing end. The last is a well-formed
  // form, but its name value of 11 << 20 = 11,534,336 bytes is more than the parser takes.
  const std::vector<Case> cases = {
      {"json", "application/json", R"({"importerType":"simple","importMethod":"file"})"},
      {"no content type", "", form},
      {"no final boundary", "multipart/form-data; boundary=" + modpackstest::kBoundary,
       form.substr(0, form.size() - 60)},
      {"other boundary", "multipart/form-data; boundary=elsewhere", form},
      {"a value beyond the parser's bounds",
       "multipart/form-data; boundary=" + modpackstest::kBoundary,
       modpackstest::Multipart({{"importerType", "simple"}, {"name", std::string(11 << 20, 'n')}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Goes through Send instead of Import, because Import would supply a matching Content-Type and
    // these cases need a wrong one or none.
    std::vector<std::string> headers = {auth};
    if (!c.ContentType.empty()) headers.push_back("Content-Type: " + c.ContentType);
    auto r = h.Send("POST", "/api/admin/modpacks/import", c.Body, headers);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "File too large\n");
    ExpectNoTempFiles();
  }
}

// The form itself is good, so the refusals come from the guards in front of the handler: 401
// without a token, 403 for another role. An administrator's GET gets past them and is told which
// method the route takes.
TEST_F(ImportEndpoint, OnlyAdministratorsGetThere) {
  Harness h(db().Url(), store_.Str(), tmp_.string());
  std::string body = modpackstest::Multipart(Form("simple", "file", Zip(array{Entry("a", "a")})));
  std::string ct = "Content-Type: multipart/form-data; boundary=" + modpackstest::kBoundary;
  auto none = h.Send("POST", "/api/admin/modpacks/import", body, {ct});
  EXPECT_EQ(none.Status, 401);
  auto user = h.Send("POST", "/api/admin/modpacks/import", body,
                     {ct, "Authorization: Bearer " + modpackstest::Token("user")});
  EXPECT_EQ(user.Status, 403);
  auto get = h.Send("GET", "/api/admin/modpacks/import", std::nullopt,
                    {"Authorization: Bearer " + modpackstest::Token("admin")});
  EXPECT_EQ(get.Status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
  EXPECT_EQ(db().Count("modpacks"), 0);
  ExpectNoTempFiles();
}

TEST_F(ImportEndpoint, ImportStoresFilesAndRowsAndStartsTheJanitor) {
  // Left by an earlier failed import: the run after this success removes it.
  testsupport::WriteFile(store_.Path() / Sha1Hex("leftover"), "leftover");
  // Three files and one directory entry. Two of the files have the content "alpha", so the import
  // makes three rows but just two stored files, and the directory counts for nothing.
  std::string zip = Zip(array{Entry("config/a.txt", "alpha"), Entry("config/", ""),
                              Entry("mods/b.jar", "beta", "stored"), Entry("again.txt", "alpha")});
  Harness h(db().Url(), store_.Str(), tmp_.string());
  accountstest::LogCapture log;
  // Query-string values come before those of the body.
  auto r = h.Import(Form("simple", "file", zip, "body-name", "Shown Name"), "?name=query-name");
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "Modpack 'Shown Name' imported successfully with 3 files.");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  // Refusals carry this header; the success answer does not.
  EXPECT_EQ(r.Count("X-Content-Type-Options"), 0u);
  ExpectNoTempFiles();

  auto rows = db().Query("SELECT name, display_name, minecraft_version, is_active FROM modpacks");
  ASSERT_EQ(rows.size(), 1u);
  // The name from the query string has won over "body-name". "t" is how PostgreSQL writes true as
  // text.
  EXPECT_EQ(rows[0],
            (std::vector<std::optional<std::string>>{"query-name", "Shown Name", "1.20.1", "t"}));
  // Ordering by id gives the order of insertion, which has to be the archive's order. The
  // download_url is an empty text here, not NULL.
  auto files = db().Query(
      "SELECT relative_path, file_hash, file_size, download_url FROM modpack_files ORDER BY id");
  using Row = std::vector<std::optional<std::string>>;
  EXPECT_EQ(files, (std::vector<Row>{{"config/a.txt", Sha1Hex("alpha"), "5", ""},
                                     {"mods/b.jar", Sha1Hex("beta"), "4", ""},
                                     {"again.txt", Sha1Hex("alpha"), "5", ""}}));

  // The leftover goes away after the answer was sent, so listing the store without this wait would
  // be a race.
  ASSERT_TRUE(janitorRuns(log, 1));
  std::vector<std::string> stored;
  // The directory for incoming content may stay in the store; it holds no finished files and is
  // left out of the comparison.
  for (const auto& n : List(store_.Path()))
    if (n != importer::IncomingDir) stored.push_back(n);
  std::vector<std::string> want = {Sha1Hex("alpha"), Sha1Hex("beta")};
  // Which of the two hashes is smaller is not obvious, so the wanted names are sorted to match the
  // listing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stored, want);
  auto msgs = log.Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "Janitor: Removed orphaned file " + store_.Str() + "/" + Sha1Hex("leftover")),
            msgs.end());
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(), "Janitor: Cleanup complete. Removed 1 orphaned files."),
      msgs.end());
}

TEST_F(ImportEndpoint, EmptyArchiveAndEmptyTextsStillMakeAModpack) {
  Harness h(db().Url(), store_.Str(), tmp_.string());
  accountstest::LogCapture log;
  // The archive holds a single directory entry, and both name and display name are empty. None of
  // this is refused: the modpack row is made without any file rows, and the janitor runs as after
  // any other success.
  auto r = h.Import(Form("simple", "file", Zip(array{Entry("only/", "")}), "", ""));
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "Modpack '' imported successfully with 0 files.");
  EXPECT_EQ(db().Count("modpacks"), 1);
  EXPECT_EQ(db().Count("modpack_files"), 0);
  EXPECT_TRUE(janitorRuns(log, 1));
  ExpectNoTempFiles();
}

TEST_F(ImportEndpoint, DatabaseFailureKeepsTheFilesForTheNextRun) {
  Harness h(db().Url(), store_.Str(), tmp_.string());
  accountstest::LogCapture log;
  ASSERT_EQ(h.Import(Form("simple", "file", Zip(array{Entry("a", "first")}))).Status, 201);
  // The first run has to be over before the second import, so that the checks below look at a
  // store no janitor is working on.
  ASSERT_TRUE(janitorRuns(log, 1));
  // A second active modpack of the same name breaks the schema's rule.
  auto r = h.Import(Form("simple", "file", Zip(array{Entry("b", "second")})));
  EXPECT_EQ(r.Status, 500);
  // The database's error names the schema's rule: logged, not answered.
  EXPECT_EQ(r.Body, "Database save failed: internal error\n");
  std::vector<std::string> saveLines;
  for (const auto& m : log.Messages())
    if (m.starts_with("modpack import: database save failed: ")) saveLines.push_back(m);
  ASSERT_EQ(saveLines.size(), 1u);
  // 23505 is PostgreSQL's code for a violated unique constraint; finding it shows that the save
  // failed for the intended reason.
  EXPECT_NE(saveLines[0].find("(SQLSTATE 23505)"), std::string::npos) << saveLines[0];
  EXPECT_EQ(db().Count("modpacks"), 1);
  // Files are stored before the rows are saved, so the content of the failed import is already
  // there. No run was started for it, as the count of 1 below shows, and no row refers to it.
  EXPECT_TRUE(fs::exists(store_.Path() / Sha1Hex("second")));  // until a later success
  EXPECT_EQ(janitorStarts(log), 1u);
  ExpectNoTempFiles();
}

// A store that cannot be written: the answer says so without the store's paths, which the log
// has.
TEST_F(ImportEndpoint, StoreFailureAnswersWithoutItsPaths) {
  Harness h(db().Url(), store_.Str(), tmp_.string());
  // New content is written under .incoming/, which a plain file now stands in the way of.
  testsupport::WriteFile(store_.Path() / ".incoming", "in the way");
  accountstest::LogCapture log;
  auto r = h.Import(Form("simple", "file", Zip(array{Entry("mods/a.jar", "content")})));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "Import failed: internal error\n");
  EXPECT_EQ(r.Body.find(store_.Str()), std::string::npos);
  // The log has to hold what the answer keeps back: the path inside the store and the archive
  // entry being written, both in a single line.
  std::vector<std::string> lines;
  for (const auto& m : log.Messages())
    if (m.starts_with("modpack import failed: ")) lines.push_back(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(store_.Str() + "/.incoming/"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mods/a.jar"), std::string::npos) << lines[0];
  EXPECT_EQ(db().Count("modpacks"), 0);
  ExpectNoTempFiles();
}

TEST_F(ImportEndpoint, TemporaryArchiveFailures) {
  // 3 << 20 is 3,145,728 bytes. The entry is stored uncompressed because a run of one letter would
  // otherwise shrink far below the 1 MiB limit used further down.
  std::string zip = Zip(array{Entry("big.bin", std::string(3 << 20, 'x'), "stored")});
  {
    // The directory is missing, so the upload fails when its file is created, before any data is
    // written.
    Harness missing(db().Url(), store_.Str(), (work_.Path() / "no-such-dir").string());
    auto r = missing.Import(Form("simple", "file", zip));
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Body, "Could not create temp file\n");
  }
  Harness h(db().Url(), store_.Str(), tmp_.string());
  {
    // Writes beyond 1 MiB fail (EFBIG) while the upload streams in.
    ::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process; with the signal ignored, the write returns EFBIG and
    // the handler can answer.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again.
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The limit holds for the whole process, test and server alike, so it is put back right after
    // the request and before any check.
    auto r = h.Import(Form("simple", "file", zip));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(r.Status, 500);
    EXPECT_EQ(r.Body, "Could not save temp file\n");
  }
  // The half-written archive must have been removed as well.
  ExpectNoTempFiles();
  EXPECT_EQ(db().Count("modpacks"), 0);
}

TEST_F(ImportEndpoint, CurseForgeByPageAddress) {
  testsupport::FakeServer api;
  // The manifest lists no mods to download, so the one imported file comes from the overrides
  // directory, whose own name is stripped: overrides/config/x.toml becomes config/x.toml.
  std::string archive = Zip(
      array{Entry("manifest.json",
                  boost::json::serialize(object{{"files", array{}}, {"overrides", "overrides"}})),
            Entry("overrides/config/x.toml", "x = 1")});
  fs::path archivePath = work_.Path() / "served.zip";
  testsupport::WriteFile(archivePath, archive);
  // Ties a route's answer to the API key header. The archive's own route is not keyed, as it is a
  // plain download.
  auto keyed = [](std::string body) {
    return object{{"body", std::move(body)}, {"require", object{{"x-api-key", "the-key"}}}};
  };
  // The chain to follow: the slug "my-pack" is searched and gives id 77, the files of 77 give a
  // downloadUrl, and that address serves the archive. The slug "unknown" finds an empty list.
  api.SetRoutes({
      {"/v1/mods/search?gameId=432&slug=my-pack",
       keyed(R"({"data":[{"id":77,"slug":"my-pack"}]})")},
      {"/v1/mods/77/files",
       keyed(boost::json::serialize(
           object{{"data", array{object{{"id", 1}, {"downloadUrl", api.URL("/dl/p.zip")}}}}}))},
      {"/dl/p.zip", object{{"body_file", archivePath.string()}}},
      {"/v1/mods/search?gameId=432&slug=unknown", keyed(R"({"data":[]})")},
  });
  // The last argument allows connections to loopback, where the fake server listens; without it
  // the archive's download would be refused.
  Harness h(db().Url(), store_.Str(), tmp_.string(), api.URL(), "the-key", "127.0.0.1");
  accountstest::LogCapture log;

  // A sourceUrl that is no page address is taken as the slug itself. The import below gives the
  // full address, whose last segment is the slug.
  auto missing =
      h.Import({{"importerType", "curseforge"}, {"importMethod", "url"}, {"sourceUrl", "unknown"}});
  EXPECT_EQ(missing.Status, 500);
  EXPECT_EQ(missing.Body, "Failed to download from URL: modpack with slug 'unknown' not found\n");

  auto r = h.Import({{"importerType", "curseforge"},
                     {"importMethod", "url"},
                     {"sourceUrl", "https://www.curseforge.com/minecraft/modpacks/my-pack"},
                     {"name", "cf"},
                     {"displayName", "From CurseForge"}});
  EXPECT_EQ(r.Status, 201);
  // The count's wording is fixed, so a single file reads "1 files".
  EXPECT_EQ(r.Body, "Modpack 'From CurseForge' imported successfully with 1 files.");
  EXPECT_EQ(db().Value("SELECT relative_path FROM modpack_files"), "config/x.toml");
  EXPECT_TRUE(janitorRuns(log, 1));
  ExpectNoTempFiles();  // the downloaded archive is gone too
}

TEST_F(ImportEndpoint, HostileArchivesAreRefusedWith422AndLeaveNothing) {
  // Describes an entry as one byte repeated count times, so that the table need not hold the 16 <<
  // 20 = 16,777,216 bytes. Deflate packs such a run to roughly a thousandth, well past the allowed
  // factor of 200.
  auto run = [](std::string name, int count) {
    return object{{"name", std::move(name)},
                  {"repeat", object{{"byte", "z"}, {"count", count}}},
                  {"method", "deflate"}};
  };
  struct Case {
    std::string Name;
    std::string Type;
    array Entries;
    std::string Want;  // in the answer's text
  };
  // The simple cases begin with a harmless a.txt, so a refusal that came too late would leave its
  // content in the store. In the NFC case both names show the same accented letter, once as one
  // code point and once as "e" with a combining accent. PRN stays a device name on Windows even
  // with an extension.
  const std::vector<Case> cases = {
      {"a bomb", "simple", array{Entry("a.txt", "a"), run("big.bin", 16 << 20)},
       "Import failed: zip: entry \"big.bin\" expands from "},
      {"a bomb in a Modrinth pack", "modrinth",
       array{Entry("modrinth.index.json", "{}"), run("overrides/big.bin", 16 << 20)},
       "more than 200 times its compressed size"},
      {"letter case", "simple",
       array{Entry("a.txt", "a"), Entry("Mods/X.jar", "1"), Entry("mods/x.jar", "2")},
       "Import failed: paths \"Mods/X.jar\" and \"mods/x.jar\" name the same file"},
      {"NFC against NFD", "simple",
       array{Entry("a.txt", "a"), Entry("\xc3\xa9.cfg", "1"), Entry("e\xcc\x81.cfg", "2")},
       "name the same file"},
      {"a file that is a directory", "simple",
       array{Entry("a.txt", "a"), Entry("config", "1"), Entry("config/b.cfg", "2")},
       "Import failed: \"config\" is both a file and a directory (\"config/b.cfg\")"},
      {"a device name", "modrinth",
       array{Entry("modrinth.index.json", "{}"), Entry("overrides/config/PRN.cfg", "x")},
       "Import failed: unsafe relative path \"config/PRN.cfg\": element \"PRN.cfg\" is a device "
       "name on Windows"},
      {"a stream name", "simple", array{Entry("a.txt", "a"), Entry("x.jar:evil", "x")},
       "contains ':', which Windows does not allow"},
      {"a trailing blank", "simple", array{Entry("a.txt", "a"), Entry("mods /x.jar", "x")},
       "ends with a blank"},
      {"an escaping path", "simple", array{Entry("a.txt", "a"), Entry("../x", "x")},
       "Import failed: unsafe relative path \"../x\": contains a \"..\" element"},
  };
  // One Harness and one store serve all the cases, so something left behind by one would also show
  // up in those after it.
  Harness h(db().Url(), store_.Str(), tmp_.string());
  accountstest::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = h.Import(Form(c.Type, "file", Zip(c.Entries)));
    EXPECT_EQ(r.Status, 422);
    EXPECT_NE(r.Body.find(c.Want), std::string::npos) << r.Body;
    EXPECT_TRUE(r.Body.starts_with("Import failed: ")) << r.Body;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    // Only the directory for incoming content may remain, and it has to be empty.
    for (const auto& n : List(store_.Path()))
      EXPECT_EQ(n, importer::IncomingDir) << "stored: " << n;
    if (fs::exists(store_.Path() / importer::IncomingDir)) {
      EXPECT_TRUE(List(store_.Path() / importer::IncomingDir).empty());
    }
    ExpectNoTempFiles();
  }
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(db().Count("modpack_files"), 0);
  EXPECT_EQ(janitorStarts(log), 0u);
  // What the server cannot read stays its own failure.
  auto plain = h.Import(Form("simple", "file", std::string("not a zip at all")));
  EXPECT_EQ(plain.Status, 500);
}

TEST_F(ImportEndpoint, PackDownloadsNeverReachInternalAddresses) {
  testsupport::FakeServer inside;
  testsupport::FakeServer further("127.0.0.2");
  inside.SetRoutes({{"/secret", object{{"body", "internal answer"}}},
                    {"/mirror", object{{"redirect", further.URL("/secret")}}},
                    {"/mod.jar", object{{"body", "a mod"}}}});
  further.SetRoutes({{"/secret", object{{"body", "internal answer"}}}});
  // Makes a Modrinth pack with one file per address. The position becomes the file's name, so
  // "mods/1.jar" in the table later tells that the second address was the one fetched. No hashes
  // or sizes are declared, so nothing but the address can rule a download out.
  auto pack = [&](std::vector<std::string> urls) {
    array files;
    for (std::size_t i = 0; i < urls.size(); ++i)
      files.push_back(object{{"path", "mods/" + std::to_string(i) + ".jar"},
                             {"downloads", array{boost::json::string(urls[i])}}});
    return Zip(
        array{Entry("modrinth.index.json", boost::json::serialize(object{{"files", files}}))});
  };
  {
    // By default: no loopback, however it is named. The files count as failed downloads.
    Harness h(db().Url(), store_.Str(), tmp_.string());
    accountstest::LogCapture log;
    // The same server by number and by the name localhost: the second must be refused for what the
    // name resolves to, as its text holds no address.
    auto r =
        h.Import(Form("modrinth", "file",
                      pack({inside.URL("/secret"),
                            "http://localhost:" + std::to_string(inside.Port()) + "/secret"})));
    // A file that cannot be downloaded is left out and does not fail the import, hence 201 with 0
    // files.
    EXPECT_EQ(r.Status, 201);
    EXPECT_EQ(r.Body, "Modpack 'My Pack' imported successfully with 0 files.");
    ASSERT_TRUE(janitorRuns(log, 1));
    // No request arrived at all, so the refusal came before sending and not by dropping the
    // answer.
    EXPECT_TRUE(inside.Requests().empty());
    EXPECT_EQ(db().Count("modpack_files"), 0);
    EXPECT_FALSE(fs::exists(store_.Path() / Sha1Hex("internal answer")));
  }
  // Both parts import under the name "pack", and a second active modpack of that name would break
  // the unique rule.
  db().Clear();
  {
    // One address allowed; a redirect from it to another is refused at its connection.
    Harness h(db().Url(), store_.Str(), tmp_.string(), "http://127.0.0.1:1", "", "127.0.0.1/32");
    accountstest::LogCapture log;
    // The first address is allowed but redirects to the other server, so the rule has to be
    // applied again at each hop; the second is served directly and is stored.
    auto r =
        h.Import(Form("modrinth", "file", pack({inside.URL("/mirror"), inside.URL("/mod.jar")})));
    EXPECT_EQ(r.Status, 201);
    EXPECT_EQ(r.Body, "Modpack 'My Pack' imported successfully with 1 files.");
    ASSERT_TRUE(janitorRuns(log, 1));
    EXPECT_EQ(db().Value("SELECT relative_path FROM modpack_files"), "mods/1.jar");
    EXPECT_TRUE(further.Requests().empty());
    EXPECT_FALSE(fs::exists(store_.Path() / Sha1Hex("internal answer")));
    EXPECT_TRUE(fs::exists(store_.Path() / Sha1Hex("a mod")));
  }
}

// One good download and two bad ones in the same pack: the bad files are skipped and logged, and
// the good one is imported.
TEST_F(ImportEndpoint, DownloadsThatDifferFromThePackAreNotStored) {
  testsupport::FakeServer mirror;
  mirror.SetRoutes(
      {{"/a.jar", object{{"body", "a mod"}}}, {"/b.jar", object{{"body", "tampered"}}}});
  // a.jar matches its SHA-1 and its 5 bytes. b.jar gets content with another SHA-1. c.jar declares
  // no hash, just 4 bytes, while the served "tampered" has 8, so the size alone has to catch it.
  std::string index = boost::json::serialize(object{
      {"files", array{object{{"path", "mods/a.jar"},
                             {"hashes", object{{"sha1", Sha1Hex("a mod")}}},
                             {"fileSize", 5},
                             {"downloads", array{boost::json::string(mirror.URL("/a.jar"))}}},
                      object{{"path", "mods/b.jar"},
                             {"hashes", object{{"sha1", Sha1Hex("the real b")}}},
                             {"downloads", array{boost::json::string(mirror.URL("/b.jar"))}}},
                      object{{"path", "mods/c.jar"},
                             {"fileSize", 4},
                             {"downloads", array{boost::json::string(mirror.URL("/b.jar"))}}}}}});
  // The API address and the empty key are not used by a Modrinth import; they are given to reach
  // the last parameter, which allows loopback.
  Harness h(db().Url(), store_.Str(), tmp_.string(), "http://127.0.0.1:1", "", "127.0.0.1");
  accountstest::LogCapture log;
  auto r = h.Import(Form("modrinth", "file", Zip(array{Entry("modrinth.index.json", index)})));
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "Modpack 'My Pack' imported successfully with 1 files.");
  ASSERT_TRUE(janitorRuns(log, 1));
  EXPECT_EQ(db().Value("SELECT relative_path FROM modpack_files"), "mods/a.jar");
  EXPECT_FALSE(fs::exists(store_.Path() / Sha1Hex("tampered")));
  auto msgs = log.Messages();
  // The line names both digests, the one received and the one declared, so the log alone explains
  // why the file is missing.
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(),
                "Modrinth Importer: WARN - Failed to download/process 'mods/b.jar': SHA-1 " +
                    Sha1Hex("tampered") + " where the pack declares " + Sha1Hex("the real b")),
      msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(),
                      "Modrinth Importer: WARN - Failed to download/process 'mods/c.jar': larger "
                      "than the 4 bytes the pack declares"),
            msgs.end());
}

TEST_F(ImportEndpoint, FilePartsAfterTheFirstArchiveAreSkipped) {
  Harness h(db().Url(), store_.Str(), tmp_.string());
  accountstest::LogCapture log;
  auto parts = Form("simple", "file", Zip(array{Entry("first.txt", "from the first archive")}));
  // A valid archive in the same field: had it been used instead of the first, the table would show
  // second.txt.
  parts.push_back({"file", Zip(array{Entry("second.txt", "from the second archive")}), "b.zip"});
  // Large parts that are no archives, one in the same field and one in another, have to be read
  // past without being kept or making the import fail.
  parts.push_back({"file", std::string(3 << 20, 'x'), "junk.bin"});
  parts.push_back({"extra", std::string(1 << 20, 'y'), "extra.bin"});
  // Follows all the file parts. It repeats a field that Form has already filled, so "pack" must
  // stay the name.
  parts.push_back({"name", "after-the-files"});
  auto r = h.Import(parts);
  EXPECT_EQ(r.Status, 201) << r.Body;
  EXPECT_EQ(r.Body, "Modpack 'My Pack' imported successfully with 1 files.");
  EXPECT_EQ(db().Value("SELECT relative_path FROM modpack_files"), "first.txt");
  EXPECT_EQ(db().Value("SELECT name FROM modpacks"), "pack");  // the first value still counts
  ASSERT_TRUE(janitorRuns(log, 1));
  ExpectNoTempFiles();
}

TEST_F(ImportEndpoint, CurseForgeArchiveDownloadsAreFilteredToo) {
  testsupport::FakeServer api;
  // The archive's route would answer if it were asked, so its absence from the recorded paths
  // below shows that no request for it was sent.
  api.SetRoutes({
      {"/v1/mods/search?gameId=432&slug=my-pack", object{{"body", R"({"data":[{"id":77}]})"}}},
      {"/v1/mods/77/files",
       object{{"body", boost::json::serialize(object{
                           {"data", array{object{{"downloadUrl", api.URL("/dl/p.zip")}}}}})}}},
      {"/dl/p.zip", object{{"body", "never fetched"}}},
  });
  // The API itself is the platform's configured peer and is reached on loopback; the archive's
  // address comes from the pack's page and is not.
  Harness h(db().Url(), store_.Str(), tmp_.string(), api.URL(), "the-key");
  auto r = h.Import({{"importerType", "curseforge"},
                     {"importMethod", "url"},
                     {"sourceUrl", "https://www.curseforge.com/minecraft/modpacks/my-pack"}});
  // A refused address is laid to the pack and gets 422, unlike the unknown slug, which gets 500.
  EXPECT_EQ(r.Status, 422);
  EXPECT_EQ(r.Body, "Failed to download from URL: Get \"" + api.URL("/dl/p.zip") +
                        "\": connection to 127.0.0.1 refused: not a public address\n");
  // Both API calls went through, in this order, although the API listens on the same loopback
  // address that was refused for the archive.
  EXPECT_EQ(api.Paths(), (std::vector<std::string>{"/v1/mods/search?gameId=432&slug=my-pack",
                                                   "/v1/mods/77/files"}));
  EXPECT_EQ(db().Count("modpacks"), 0);
  ExpectNoTempFiles();
}

}  // namespace
