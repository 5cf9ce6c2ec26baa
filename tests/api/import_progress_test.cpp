// The progress of modpack imports that a client gave an id, asked for while they run and after:
// real imports through the service's App (uploads, Modrinth downloads and a CurseForge archive
// held open by the fake server while the test looks), the answers of the import unchanged.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/admin_harness.h"
#include "database/fixture.h"
#include "importer/support.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using admintest::AdminApp;
using admintest::Eventually;
using modpackstest::Part;
using testsupport::Entry;
using namespace std::chrono_literals;

// Made on first use and shared by the tests here, with SetUp clearing it. The name differs from
// that of the other route tests, so the two do not share rows.
accountstest::Db& db() {
  static accountstest::Db d("import_progress");
  return d;
}

// The order counts: the test of failed imports replaces the second entry to send another content
// type.
std::vector<std::string> formHeaders() {
  return {"Authorization: Bearer " + modpackstest::Token("admin"),
          "Content-Type: multipart/form-data; boundary=" + modpackstest::kBoundary};
}

class Progress : public ::testing::Test {
 protected:
  // Progress is kept in a table of this database, so clearing it also lets a test use an import id
  // again.
  void SetUp() override { db().Clear(); }

  // An app whose store, temporary directory and CurseForge API are the test's; the downloads
  // that packs name may reach the fake servers on loopback.
  std::unique_ptr<AdminApp> App(std::string origin = "http://127.0.0.1:1") {
    return std::make_unique<AdminApp>(db().Url(), testsupport::Quiet(), [&](server::Config& c) {
      c.ModpacksStoragePath = store_.Str();
      c.TempDir = work_.Str();
      c.CurseForgeAPIOrigin = origin;
      // The fake CurseForge server asks for this same key in the x-api-key header, so the two have
      // to match.
      c.CurseForgeAPIKey = "the-key";
      c.DownloadAllowNetworks = "127.0.0.0/8";
    });
  }
  // The number in the file name keeps the archives of one test apart; the bytes are returned for
  // use in a form.
  std::string Zip(const json::array& spec) {
    fs::path p = work_.Path() / ("pack" + std::to_string(n_++) + ".zip");
    testsupport::MakeZip(p, spec);
    return testsupport::ReadFile(p);
  }
  // The name can be chosen because two active packs cannot share one, which matters when a test
  // imports twice.
  static std::vector<Part> FileForm(std::string type, std::string archive,
                                    std::string name = "pack") {
    return {{"importerType", std::move(type)}, {"importMethod", "file"},
            {"name", std::move(name)},         {"displayName", "My Pack"},
            {"mcVersion", "1.20.1"},           {"file", std::move(archive), "pack.zip"}};
  }
  // `query` is appended as it stands, so it is empty or starts with its own question mark.
  static httptest::Response Import(AdminApp& app, const std::vector<Part>& parts,
                                   const std::string& query) {
    return app.Send("POST", "/api/admin/modpacks/import" + query, modpackstest::Multipart(parts),
                    formHeaders());
  }
  // The id goes into the path unescaped, so a test that wants a blank in it has to write %20.
  static httptest::Response Ask(AdminApp& app, const std::string& id) {
    return app.Admin("GET", "/api/admin/modpacks/import/" + id);
  }
  // The progress of `id` as JSON; null when the service does not know it.
  static json::value Of(AdminApp& app, const std::string& id) {
    auto r = Ask(app, id);
    // Callers that may ask too early check is_object() first, since at() on null would throw.
    if (r.Status != 200) return nullptr;
    return json::parse(r.Body);
  }

  // The directories belong to the fixture and the app to the test's body, so the app is gone
  // before they are.
  testsupport::TempDir work_, store_;
  int n_ = 0;
};

// The answer is the one without an id; afterwards any request learns how the import ended.
TEST_F(Progress, AnImportWithAnIdAnswersAsEverAndLeavesItsEnd) {
  auto app = App();
  // Four entries but three files: "dir/" is a directory and does not count towards the message or
  // the totals.
  std::string zip = Zip({Entry("a.txt", "alpha"), Entry("dir/", ""), Entry("b/c.txt", "gamma"),
                         Entry("d.txt", "delta")});
  // The same archive goes in twice under two names, so the id is what differs in how the requests
  // are handled.
  auto without = Import(*app, FileForm("simple", zip, "first"), "");
  auto with = Import(*app, FileForm("simple", zip, "second"), "?importId=3f2c9a0e-5b1d-4c8e");
  EXPECT_EQ(with.Status, 201);
  EXPECT_EQ(with.Body, "Modpack 'My Pack' imported successfully with 3 files.");
  EXPECT_EQ(with.Status, without.Status);
  EXPECT_EQ(with.Body, without.Body);
  EXPECT_EQ(with.Header("Content-Type"), without.Header("Content-Type"));

  auto r = Ask(*app, "3f2c9a0e-5b1d-4c8e");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The counts are 3 of 3, and bytes_downloaded is 0 because the files came inside the upload. The
  // message is the text of the import's answer.
  EXPECT_EQ(r.Body,
            R"({"import_id":"3f2c9a0e-5b1d-4c8e","state":"done","files_stored":3,"files_total":3,)"
            R"("bytes_downloaded":0,"message":"Modpack 'My Pack' imported successfully with 3 )"
            R"(files."})"
            "\n");
  // Only the import that asked for it is tracked.
  EXPECT_EQ(db().Count("import_progress"), 1);
}

TEST_F(Progress, AnIdOfAnotherFormIsRefusedFirst) {
  auto app = App();
  std::string zip = Zip({Entry("a.txt", "alpha")});
  // The refused forms are an empty id, a blank, an underscore, a dot, a letter outside ASCII, 65
  // characters, a slash and a plus sign. In the last query the first importId counts, and it is
  // empty, so the good one after it does not help.
  const std::vector<std::string> queries = {
      "?importId=",    "?importId=a%20b",  "?importId=a_b",
      "?importId=a.b", "?importId=%C3%A9", "?importId=" + std::string(65, 'x'),
      "?importId=a/b", "?importId=a+b",    "?importId=&importId=fine",
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto r = Import(*app, FileForm("simple", zip), q);
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, "Invalid importId: 1 to 64 letters, digits and dashes\n");
    // Before anything else is looked at: a form that is no form at all, too.
    auto notAForm = app->Send("POST", "/api/admin/modpacks/import" + q, "{}",
                              {"Authorization: Bearer " + modpackstest::Token("admin"),
                               "Content-Type: application/json"});
    EXPECT_EQ(notAForm.Status, 400);
    // A body that is no form would be a 400 as well, so it is the text that shows the id was
    // checked first.
    EXPECT_EQ(notAForm.Body, r.Body);
  }
  EXPECT_EQ(db().Count("modpacks"), 0);
  EXPECT_EQ(db().Count("import_progress"), 0);
  // The longest id is fine.
  auto longest = Import(*app, FileForm("simple", zip), "?importId=" + std::string(64, 'x'));
  // The same form as in the refused requests goes through, so those failed for their ids alone.
  EXPECT_EQ(longest.Status, 201);
  EXPECT_EQ(Of(*app, std::string(64, 'x')).at("state"), "done");
}

TEST_F(Progress, UnknownInvalidAndForgottenIdsAreNotFound) {
  auto app = App();
  // The two rows lie on either side of the hour for which progress can be asked: 61 minutes old is
  // forgotten, 59 is still answered, even though that import never reached its end.
  db().Exec(
      "INSERT INTO import_progress (import_id, run, seq, state, updated_at) VALUES "
      "('old', 1, 3, 'done', now() - interval '61 minutes'), ('recent', 1, 3, 'storing', "
      "now() - interval '59 minutes')");
  // When asking, an id of a wrong form is simply unknown and gets 404, unlike the 400 it gets when
  // an import is started with it.
  for (const std::string& id :
       std::vector<std::string>{"never", "old", "a_b", "a%20b", std::string(65, 'x')}) {
    auto r = Ask(*app, id);
    EXPECT_EQ(r.Status, 404) << id;
    EXPECT_EQ(r.Body, "Import not found\n") << id;
  }
  EXPECT_EQ(Of(*app, "recent").at("state"), "storing");
  EXPECT_EQ(Ask(*app, "").Status, 405);  // ".../import/" is the import's own path
}

// A refusal or a failure ends the import as failed, with the text of its answer.
TEST_F(Progress, AFailedImportEndsWithItsAnswer) {
  auto app = App();
  // An empty ContentType keeps the multipart header; another value takes its place.
  struct Case {
    std::string Name;
    std::vector<Part> Parts;
    std::string ContentType;
    int Status;
  };
  // They fail at different depths: the archive cannot be read, the importer is unknown, the body
  // is not a form, the form lacks its file. All must still leave a progress entry, because the id
  // itself is fine.
  const std::vector<Case> cases = {
      {"not an archive", FileForm("simple", "not a zip at all"), "", 500},
      {"unknown importer", FileForm("zip", Zip({Entry("a", "a")})), "", 400},
      {"no form", {}, "application/json", 400},
      {"no file part", {{"importerType", "modrinth"}, {"importMethod", "file"}}, "", 400},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The ids run from failed-0 to failed-3, so no case can read the end of an earlier one.
    std::string id = "failed-" + std::to_string(i++);
    auto headers = formHeaders();
    if (!c.ContentType.empty()) headers[1] = "Content-Type: " + c.ContentType;
    auto r = app->Send("POST", "/api/admin/modpacks/import?importId=" + id,
                       modpackstest::Multipart(c.Parts), headers);
    EXPECT_EQ(r.Status, c.Status);
    ASSERT_TRUE(r.Body.ends_with("\n"));
    auto p = Of(*app, id);
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p.at("state"), "failed");
    ASSERT_TRUE(p.at("message").is_string());
    // The answer ends with a newline and the stored message does not, so the last character is cut
    // off before comparing.
    EXPECT_EQ(std::string(p.at("message").as_string()), r.Body.substr(0, r.Body.size() - 1));
    EXPECT_EQ(p.at("files_stored"), 0);
  }
  EXPECT_EQ(db().Count("modpacks"), 0);
}

// From its first byte: the upload's import is "receiving" while the body arrives.
TEST_F(Progress, TheUploadIsReceivingWhileItArrives) {
  auto app = App();
  // A file of 1 MiB, stored without compression, keeps the body large, so half of it is about 512
  // KiB and the server is plainly still waiting for the rest.
  std::string body = modpackstest::Multipart(
      FileForm("simple", Zip({Entry("big.bin", std::string(1 << 20, 'b'), "stored")})));
  // The request is written by hand because the client must stop in the middle of the body, which
  // app.Send does not offer here.
  std::string head = "POST /api/admin/modpacks/import?importId=upload-1 HTTP/1.1\r\nHost: t\r\n";
  for (const auto& h : formHeaders()) head += h + "\r\n";
  // Content-Length gives the full size from the start, so after the first half the server knows
  // that more is to come.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  httptest::RawClient c(app->Port(), 60s);
  ASSERT_TRUE(c.Send(head + body.substr(0, body.size() / 2)));
  // The entry appears once the server has begun with the request, which may be a little after Send
  // returns.
  ASSERT_TRUE(Eventually([&] { return Of(*app, "upload-1").is_object(); }));
  auto receiving = Of(*app, "upload-1");
  EXPECT_EQ(receiving.at("state"), "receiving");
  // How many files there are is not known before the archive has arrived, and there is no message
  // before the end.
  EXPECT_TRUE(receiving.at("files_total").is_null());
  EXPECT_TRUE(receiving.at("message").is_null());
  ASSERT_TRUE(c.Send(body.substr(body.size() / 2)));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 201);
  auto done = Of(*app, "upload-1");
  EXPECT_EQ(done.at("state"), "done");
  EXPECT_EQ(done.at("files_stored"), 1);
}

// A Modrinth pack's downloads count while they run: a download the fake server holds open
// shows the files stored so far, of the pack's total, and the bytes that came.
TEST_F(Progress, ModrinthDownloadsAreCountedWhileTheyRun) {
  testsupport::FakeServer files;
  // The fake server holds the download until a file with this name exists, so creating it is what
  // lets the import go on.
  fs::path gate = work_.Path() / "release";
  files.SetRoutes({
      {"/one.jar", json::object{{"body", "one"}}},
      {"/two.jar", json::object{{"body", "second"}}},
      {"/three.jar", json::object{{"body", "third file"},
                                  {"hold", json::object{{"after", 4}, {"until", gate.string()}}}}},
  });
  // The sizes passed in must be those of the served bodies: "one" is 3, "second" 6 and "third
  // file" 10.
  auto file = [&](std::string path, std::string target, std::int64_t size,
                  std::string client = "required") {
    return json::object{{"path", std::move(path)},
                        {"hashes", json::object{{"sha1", ""}}},
                        {"env", json::object{{"client", client}, {"server", "required"}}},
                        {"downloads", json::array{files.URL(target)}},
                        {"fileSize", size}};
  };
  // The entry whose client is "unsupported" has no route on the fake server: it must be neither
  // fetched nor counted.
  json::object index{{"formatVersion", 1},
                     {"game", "minecraft"},
                     {"versionId", "1"},
                     {"name", "Pack"},
                     {"files", json::array{file("mods/one.jar", "/one.jar", 3),
                                           file("mods/server-only.jar", "/x", 1, "unsupported"),
                                           file("mods/two.jar", "/two.jar", 6),
                                           file("mods/three.jar", "/three.jar", 10)}}};
  std::string pack = Zip({Entry("modrinth.index.json", json::serialize(index)),
                          Entry("overrides/config/a.toml", "a = 1")});
  auto app = App();
  // The import does not return before the gate opens, so it runs on a thread of its own while this
  // one asks for the progress.
  auto answer = std::async(std::launch::async, [&] {
    return Import(*app, FileForm("modrinth", pack), "?importId=modrinth-1");
  });
  // Two of the four files (three listed for the client and one override) are in, the third on
  // its way with the four bytes sent so far.
  bool held = Eventually([&] {
    auto p = Of(*app, "modrinth-1");
    // 3 + 6 bytes of the two finished files and 4 of the held one make 13.
    return p.is_object() && p.at("files_stored") == 2 && p.at("bytes_downloaded") == 13;
  });
  auto during = Of(*app, "modrinth-1");
  // The gate is opened before anything is asserted. A failed ASSERT leaves the test, and the
  // future of std::async then waits in its destructor for an import that would still be held.
  testsupport::WriteFile(gate, "");
  auto r = answer.get();
  ASSERT_TRUE(held) << json::serialize(during);
  EXPECT_EQ(during.at("state"), "downloading");
  EXPECT_EQ(during.at("files_total"), 4);
  EXPECT_TRUE(during.at("message").is_null());

  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "Modpack 'My Pack' imported successfully with 4 files.");
  // At the end the bytes are 3 + 6 + 10 = 19. The override file counts among the four files but
  // adds no bytes, as it came with the upload.
  EXPECT_EQ(json::serialize(Of(*app, "modrinth-1")),
            R"({"import_id":"modrinth-1","state":"done","files_stored":4,"files_total":4,)"
            R"("bytes_downloaded":19,"message":"Modpack 'My Pack' imported successfully with 4 )"
            R"(files."})");
}

// A CurseForge import from a project page address: the archive's download counts before the
// pack's total is known.
TEST_F(Progress, ACurseForgeArchiveDownloadCountsBeforeTheTotalIsKnown) {
  testsupport::FakeServer api;
  fs::path gate = work_.Path() / "release";
  // The manifest lists no files, so the two overrides are the whole pack. The 4000 bytes stored
  // uncompressed make the archive longer than the 1000 bytes after which the server holds it.
  std::string archive = Zip(
      {Entry("manifest.json",
             json::serialize(json::object{{"files", json::array{}}, {"overrides", "overrides"}})),
       Entry("overrides/config/x.toml", std::string(4000, 'x'), "stored"),
       Entry("overrides/config/y.toml", "y = 2")});
  fs::path archivePath = work_.Path() / "served.zip";
  testsupport::WriteFile(archivePath, archive);
  // A route made with this answers the API's questions only when the configured key comes along.
  auto keyed = [](std::string body) {
    return json::object{{"body", std::move(body)},
                        {"require", json::object{{"x-api-key", "the-key"}}}};
  };
  // The routes follow the steps of the import: the slug from the page address finds id 77, the
  // files of 77 give a download address, and that address leads back to this server.
  api.SetRoutes({
      {"/v1/mods/search?gameId=432&slug=my-pack",
       keyed(R"({"data":[{"id":77,"slug":"my-pack"}]})")},
      {"/v1/mods/77/files",
       keyed(json::serialize(json::object{
           {"data",
            json::array{json::object{{"id", 1}, {"downloadUrl", api.URL("/dl/p.zip")}}}}}))},
      {"/dl/p.zip",
       json::object{{"body_file", archivePath.string()},
                    {"hold", json::object{{"after", 1000}, {"until", gate.string()}}}}},
  });
  // With this origin the API requests go to the fake server, while the page address in the form
  // stays the public one; only its last part, my-pack, shows up in the search.
  auto app = App(api.URL());
  auto answer = std::async(std::launch::async, [&] {
    std::vector<Part> parts = {
        {"importerType", "curseforge"},
        {"importMethod", "url"},
        {"sourceUrl", "https://www.curseforge.com/minecraft/modpacks/my-pack"},
        {"name", "cf"},
        {"displayName", "From CurseForge"}};
    return Import(*app, parts, "?importId=cf-1");
  });
  bool held = Eventually([&] {
    auto p = Of(*app, "cf-1");
    // Exactly the part sent before the hold, so the value stands still until the gate opens.
    return p.is_object() && p.at("bytes_downloaded") == 1000;
  });
  auto during = Of(*app, "cf-1");
  // Opened before the assertions for the same reason as in the Modrinth test: the import has to be
  // able to finish even when one fails.
  testsupport::WriteFile(gate, "");
  auto r = answer.get();
  ASSERT_TRUE(held) << json::serialize(during);
  EXPECT_EQ(during.at("state"), "downloading");
  // What the pack contains is written in the archive, so there is no total while that is still on
  // its way.
  EXPECT_TRUE(during.at("files_total").is_null());
  EXPECT_EQ(during.at("files_stored"), 0);

  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Body, "Modpack 'From CurseForge' imported successfully with 2 files.");
  auto done = Of(*app, "cf-1");
  EXPECT_EQ(done.at("state"), "done");
  EXPECT_EQ(done.at("files_total"), 2);
  EXPECT_EQ(done.at("files_stored"), 2);
  // The archive was the only download, so its size is the whole count; its overrides are unpacked,
  // not fetched.
  EXPECT_EQ(done.at("bytes_downloaded"), static_cast<std::int64_t>(archive.size()));
}

}  // namespace
