/*
 * Sends requests to the launcher's two read-only routes, the list of active modpacks and the file
 * manifest of one modpack, and checks status, content type and body. The tests put rows straight
 * into PostgreSQL through the fixture's helpers, start a Harness on that database's URL and
 * compare what comes back. The database object is shared, so a test counts on SetUp having emptied
 * the tables. The last test gives the Harness a database address that cannot be reached, to see
 * the error answers.
 */
#include "api/launcher_handler.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/modpacks_harness.h"
#include "database/fixture.h"
#include "importer/support.h"

namespace {

using modpackstest::Harness;

// Built on the first call and kept until the process ends, so its setup is paid for once and the
// tests share it.
accountstest::Db& db() {
  static accountstest::Db d("modpacks_launcher");
  return d;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override { db().Clear(); }

  // Returns the new row's id as text, ready to be a parameter of File or of an UPDATE. The display
  // name and version are fixed, since neither answer contains them.
  std::string Pack(const std::string& name, bool active = true) {
    return db().Value(
        "INSERT INTO modpacks (name, display_name, minecraft_version, is_active) "
        "VALUES ($1, 'Shown', '1.20.1', $2) RETURNING id",
        {name, active ? "true" : "false"});
  }
  void File(const std::string& id, const std::string& path, const std::string& hash,
            std::int64_t size) {
    db().Exec(
        "INSERT INTO modpack_files (modpack_id, relative_path, file_hash, file_size) "
        "VALUES ($1, $2, $3, $4)",
        {id, path, hash, std::to_string(size)});
  }

  testsupport::TempDir store_;
  testsupport::TempDir tmp_;  // for temporary archives, which these requests never make
};

TEST_F(Launcher, SummaryListsActiveModpacksOrNull) {
  Harness h(db().Url(), store_.Str(), tmp_.Str());
  auto empty = h.Send("GET", "/api/launcher/modpacks/summary");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");
  // With no rows the body is JSON null, not [], and a line feed follows. An inactive modpack
  // alone, as below, counts as no rows.
  EXPECT_EQ(empty.Body, "null\n");

  Pack("withdrawn", false);
  EXPECT_EQ(h.Send("GET", "/api/launcher/modpacks/summary").Body, "null\n");

  std::string id = Pack("current");
  db().Exec("UPDATE modpacks SET updated_at = '2024-05-06 07:08:09.25+00' WHERE id = $1", {id});
  // A token, valid or not, changes nothing: the route is public.
  for (const std::string& auth :
       std::vector<std::string>{"", "Authorization: Bearer nonsense",
                                "Authorization: Bearer " + modpackstest::Token("admin")}) {
    SCOPED_TRACE(auth);
    std::vector<std::string> headers;
    if (!auth.empty()) headers.push_back(auth);
    auto r = h.Send("GET", "/api/launcher/modpacks/summary", std::nullopt, headers);
    EXPECT_EQ(r.Status, 200);
    // The process's zone is UTC in tests unless TZ says otherwise; compare the instant.
    auto v = boost::json::parse(r.Body).as_array();
    ASSERT_EQ(v.size(), 1u);
    // Just the two members checked below, so a further column slipping into the answer fails here.
    EXPECT_EQ(v[0].as_object().size(), 2u);
    EXPECT_EQ(v[0].at("name"), "current");
    // PostgreSQL parses the answer's text, so 09:08:09.25+02:00 passes as well as 07:08:09.25Z,
    // while a time cut to whole seconds does not.
    EXPECT_EQ(db().Value("SELECT ($1::timestamptz = '2024-05-06 07:08:09.25+00')::text",
                         {std::string(v[0].at("updated_at").as_string())}),
              "true");
    EXPECT_TRUE(r.Body.ends_with("}]\n"));
  }
}

TEST_F(Launcher, ManifestAnswers) {
  std::string active = Pack("pack");
  std::string a(40, 'a'), b(40, 'b');
  File(active, "mods/a.jar", a, 12);
  // Same hash as the entry above under another path: the manifest lists paths, so both must
  // appear.
  File(active, "config/copy-of-a.jar", a, 12);
  // A size of 0 must be written out as "size":0, not left out.
  File(active, "config/b.txt", b, 0);
  Pack("empty");
  File(Pack("retired", false), "x", b, 1);
  Pack("retired-empty", false);
  // This name equals the last segment of the summary route; its manifest must be reachable all the
  // same.
  File(Pack("summary"), "s", b, 2);

  Harness h(db().Url(), store_.Str(), tmp_.Str());
  struct Case {
    std::string Target;
    int Status;
    std::string Body;
  };
  // Unknown and inactive names share one 404 text, whether or not the inactive modpack has files.
  // An active modpack without files is no error: 200 with null.
  const std::vector<Case> cases = {
      {"/api/launcher/modpacks/nothing/manifest", 404, "Modpack not found or not active\n"},
      {"/api/launcher/modpacks/retired/manifest", 404, "Modpack not found or not active\n"},
      {"/api/launcher/modpacks/retired-empty/manifest", 404, "Modpack not found or not active\n"},
      {"/api/launcher/modpacks//manifest", 400, "Modpack name is required\n"},
      {"/api/launcher/modpacks/empty/manifest", 200, "null\n"},
      {"/api/launcher/modpacks/summary/manifest", 200,
       "[{\"path\":\"s\",\"hash\":\"" + b + "\",\"size\":2}]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    auto r = h.Send("GET", c.Target);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Body, c.Body);
    EXPECT_EQ(r.Header("Content-Type"),
              c.Status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }

  auto r = h.Send("GET", "/api/launcher/modpacks/pack/manifest", std::nullopt,
                  {"Authorization: Bearer not-a-token"});
  EXPECT_EQ(r.Status, 200);
  // A multiset leaves the order of entries open but still notices a doubled one. The members'
  // order within an entry is checked, because serializing keeps it.
  std::multiset<std::string> entries;
  auto parsed = boost::json::parse(r.Body);
  for (const auto& e : parsed.as_array()) entries.insert(boost::json::serialize(e));
  EXPECT_EQ(entries, (std::multiset<std::string>{
                         R"({"path":"mods/a.jar","hash":")" + a + R"(","size":12})",
                         R"({"path":"config/copy-of-a.jar","hash":")" + a + R"(","size":12})",
                         R"({"path":"config/b.txt","hash":")" + b + R"(","size":0})"}));
}

TEST_F(Launcher, ManifestOfFiveThousandFiles) {
  std::string id = Pack("big");
  // Row i gets the size i * 1000 and a SHA-256 in hex cut from 64 to 40 characters. It also gets a
  // download_url, which must not show up: each entry below has three members.
  db().Exec(
      "INSERT INTO modpack_files (modpack_id, relative_path, file_hash, file_size, download_url) "
      "SELECT $1, 'mods/file-' || i || '.jar', encode(sha256(i::text::bytea), 'hex')::char(40), "
      "i * 1000, 'https://cdn.example/' || i FROM generate_series(1, 5000) i",
      {id});
  Harness h(db().Url(), store_.Str(), tmp_.Str());
  auto r = h.Send("GET", "/api/launcher/modpacks/big/manifest");
  EXPECT_EQ(r.Status, 200);
  auto list = boost::json::parse(r.Body).as_array();
  ASSERT_EQ(list.size(), 5000u);
  std::set<std::string> paths;
  std::int64_t total = 0;
  for (const auto& e : list) {
    const auto& o = e.as_object();
    ASSERT_EQ(o.size(), 3u);
    paths.insert(std::string(o.at("path").as_string()));
    EXPECT_EQ(o.at("hash").as_string().size(), 40u);
    total += o.at("size").as_int64();
  }
  EXPECT_EQ(paths.size(), 5000u);
  // The sum of i * 1000 for i from 1 to 5000 is 12,502,500,000, more than 32 bits hold, hence the
  // 64-bit operands.
  EXPECT_EQ(total, std::int64_t{1000} * 5000 * 5001 / 2);
}

TEST_F(Launcher, DatabaseFailuresAre500) {
  // Nothing is expected to listen on port 1, so each query fails; the timeout bounds the wait if
  // the connection hangs instead of being refused.
  Harness h("postgresql://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=5",
            store_.Str(), tmp_.Str());
  auto s = h.Send("GET", "/api/launcher/modpacks/summary");
  EXPECT_EQ(s.Status, 500);
  EXPECT_EQ(s.Body, "Failed to get modpacks summary\n");
  auto m = h.Send("GET", "/api/launcher/modpacks/any/manifest");
  EXPECT_EQ(m.Status, 500);
  EXPECT_EQ(m.Body, "Failed to get modpack manifest\n");
}

}  // namespace
