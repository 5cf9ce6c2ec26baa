// Real clients against the game-authentication endpoints: the npm `yggdrasil` client library
// (as launchers and game servers use it) under node, node's own crypto for the profile
// signature, and curl's multipart form upload with "Expect: 100-continue".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "database/fixture.h"
#include "images.h"
#include "lib/crypto/sha1.h"
#include "stack.h"
#include "support/node_script.h"

namespace {

using namespace gameauthtest;
namespace bj = boost::json;

// Drives the game endpoints with outside programs and checks both what they report and what the
// server stored or logged. Commands run through a shell that hands back exit status and standard
// output; node scripts print one JSON object, which is parsed for the checks. One fixture covers
// login, join and the profile signature with node, the other skin uploads with curl. Each is
// skipped when its program is not installed. Both share one database, cleared in SetUp before the
// test starts its own stack. This path is where node is told to look for packages.
const std::string kModules = std::string(PROJECT_SOURCE_DIR) + "/tests/peers/node_modules";

accountstest::Db& db() {
  static accountstest::Db d("gameauth_interop");
  return d;
}

// Status stays -1 when the command could not be started or did not exit by itself, for example
// when a signal ended it.
struct Outcome {
  int Status = -1;
  std::string Out;
};

// Runs `command` with `env` added to the child's environment, returning its exit status and
// standard output.
Outcome runCommand(const std::string& command, const std::map<std::string, std::string>& env = {}) {
  Outcome r;
  // The variables are put in front of the command text, so the test process keeps its own
  // environment. Only standard output is captured.
  FILE* p = ::popen((testsupport::ShellAssignments(env) + command).c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
    // pclose waits for the child and returns a wait status, not the exit code, so it has to be
    // unpacked. The output was read to its end first, so the child cannot be stuck on a full pipe.
    int status = ::pclose(p);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

// Writes the script to a file, runs it and parses its output. Failures are recorded but do not
// stop the caller, which gets a null value if the output is not JSON and must check for that
// before using it.
bj::value runNode(const std::string& script, std::map<std::string, std::string> env) {
  fs::path file = workDir() / "peer.js";
  writeFile(file, script);
  // The script lies in the work directory, away from node_modules, so require() needs this path to
  // find the packages.
  env["NODE_PATH"] = kModules;
  Outcome r = runCommand("node " + file.string(), env);
  EXPECT_EQ(r.Status, 0) << r.Out;
  boost::system::error_code ec;
  bj::value v = bj::parse(r.Out, ec);
  EXPECT_FALSE(ec) << "node printed: " << r.Out;
  return v;
}

// A machine without node skips these tests, but node without the installed package is a failure,
// so a forgotten npm install does not go unnoticed.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runCommand("command -v node >/dev/null 2>&1").Status != 0)
      GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(fs::exists(kModules + "/yggdrasil")) << "run npm install in tests/peers";
    db().Clear();
  }
};

TEST_F(Peers, YggdrasilClientLogsInJoinsAndVerifiesTheProfile) {
  std::int64_t steve =
      db().InsertUser("Steve_01", "steve@example.com", std::string(accountstest::kPasswordHash),
                      "user", true, std::string(kUuid));
  db().InsertUser("Alex", "alex@example.com", std::string(accountstest::kPasswordHash));
  // The hash is written straight to the profile with no image uploaded; the same forty letters
  // must come back at the end of the texture URL.
  db().Exec("UPDATE profiles SET skin_hash = $1 WHERE user_id = $2",
            {std::string(40, 'c'), std::to_string(steve)});
  Stack stack(db().Url());
  accountstest::LogCapture log;

  // Refused calls go through failure(), which turns the error into its message so that the script
  // runs on; any other error exits with 1. The script hashes the server id as the client library
  // does, so that the log line can be predicted.
  bj::value out = runNode(R"(
    const crypto = require('crypto');
    const fs = require('fs');
    const ygg = require('yggdrasil');
    const { mcHexDigest } = require('yggdrasil/src/utils');
    const { BASE, PASS, PUBKEY } = process.env;
    const failure = async (p) => { try { await p; return 'accepted'; } catch (e) { return e.message; } };
    (async () => {
      const client = ygg({ host: BASE + '/authserver' });
      const session = ygg.server({ host: BASE + '/sessionserver' });
      const out = {};
      out.auth = await client.auth({ user: 'Steve_01', pass: PASS, token: 'launcher-1', requestUser: true });
      const other = await client.auth({ user: 'Alex', pass: PASS });
      const id = out.auth.selectedProfile.id;
      out.join = await session.join(out.auth.accessToken, id, 'server-1', 'shared', 'key');
      out.serverId = mcHexDigest(crypto.createHash('sha1').update('server-1').update('shared').update('key').digest());
      out.again = await session.join(out.auth.accessToken, id, 'server-1', 'shared', 'key');
      out.otherToken = await failure(session.join(other.accessToken, id, 'server-1', 'shared', 'key'));
      out.wrongPassword = await failure(client.auth({ user: 'Steve_01', pass: 'wrong' }));
      const res = await fetch(BASE + '/sessionserver/session/minecraft/profile/' + id);
      const profile = await res.json();
      const prop = profile.properties[0];
      out.profile = profile;
      out.verified = crypto.verify('RSA-SHA1', Buffer.from(prop.value, 'ascii'),
                                   fs.readFileSync(PUBKEY), Buffer.from(prop.signature, 'base64'));
      out.overJson = crypto.verify('RSA-SHA1', Buffer.from(prop.value, 'base64'),
                                   fs.readFileSync(PUBKEY), Buffer.from(prop.signature, 'base64'));
      out.doc = JSON.parse(Buffer.from(prop.value, 'base64').toString('utf8'));
      console.log(JSON.stringify(out));
    })().catch((e) => { console.error(e); process.exit(1); });
  )",
                          {{"BASE", stack.Base()},
                           {"PASS", std::string(accountstest::kPassword)},
                           {"PUBKEY", keys().Public.string()}});
  // Stops here if node failed, as the lookups below need an object.
  ASSERT_TRUE(out.is_object());
  const auto& auth = out.at("auth").as_object();
  EXPECT_EQ(auth.at("clientToken").as_string(), "launcher-1");
  EXPECT_EQ(auth.at("selectedProfile").at("id").as_string(), "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(auth.at("selectedProfile").at("name").as_string(), "Steve_01");
  EXPECT_EQ(auth.at("availableProfiles").as_array().size(), 1u);
  EXPECT_EQ(auth.at("user").at("id").as_string(), kUuid);
  // A join is answered with 204 and no body, which the client library hands on as an empty string.
  EXPECT_EQ(out.at("join").as_string(), "");
  EXPECT_EQ(out.at("again").as_string(), "");
  EXPECT_EQ(out.at("otherToken").as_string(), "Invalid token.");
  EXPECT_EQ(out.at("wrongPassword").as_string(),
            "Invalid credentials. Invalid username or password.");
  // The signature covers the base64 text of the property as it is sent. Checked against the
  // decoded JSON it must fail, which is the second result.
  EXPECT_TRUE(out.at("verified").as_bool());
  EXPECT_FALSE(out.at("overJson").as_bool());
  EXPECT_EQ(out.at("profile").at("id").as_string(), "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(out.at("doc").at("profileName").as_string(), "Steve_01");
  EXPECT_EQ(out.at("doc").at("textures").at("SKIN").at("url").as_string(),
            "http://" + std::string(kDomain) + "/files/textures/" + std::string(40, 'c'));
  std::string line = "User " + std::string(kUuid) + " successfully joined server with serverId " +
                     std::string(out.at("serverId").as_string());
  auto messages = log.Messages();
  // The line appears once for join and once for again. The attempt with Alex's token must not add
  // a third.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 2) << log.Text();
}

class Curl : public ::testing::Test {
 protected:
  // The password hash is just "x" because uploads carry a web token and nobody logs in. The
  // texture directory is emptied so that a file left by an earlier run cannot satisfy a check.
  void SetUp() override {
    if (runCommand("command -v curl >/dev/null 2>&1").Status != 0)
      GTEST_SKIP() << "curl is not installed";
    db().Clear();
    textures_ = workDir() / "curl-textures";
    fs::remove_all(textures_);
    fs::create_directories(textures_);
    userID_ =
        db().InsertUser("Steve_01", "steve@example.com", "x", "user", true, std::string(kUuid));
  }

  // Status is text because it is what curl prints for %{http_code}, such as "200".
  struct Upload {
    std::string Status;
    std::string Body;
    std::string Verbose;
  };
  // Three outputs are kept apart: the status code on standard output, the body and the verbose
  // trace in files. Without a fail option curl exits with 0 even on a 400, so a nonzero exit means
  // that the transfer itself failed. The extra text goes into the shell command as written and
  // must bring its own quotes.
  Upload curl(const Stack& stack, const fs::path& file, const std::string& extra = {}) {
    fs::path body = workDir() / "curl-body", verbose = workDir() / "curl-verbose";
    std::string cmd = "curl -sS -v -o " + body.string() +
                      " -w '%{http_code}' -H 'Authorization: Bearer " + webTokenFor(userID_) +
                      "' " + extra + " -F skin=@" + file.string() + " " + stack.Base() +
                      "/api/user/skin 2>" + verbose.string();
    Outcome r = runCommand(cmd);
    EXPECT_EQ(r.Status, 0) << readFile(verbose);
    return {r.Out, readFile(body), readFile(verbose)};
  }

  // Skins into textures_.
  server::Config config() const {
    server::Config c = stackConfig(db().Url());
    c.TexturesStoragePath = textures_.string();
    return c;
  }

  fs::path textures_;
  std::int64_t userID_ = 0;
};

TEST_F(Curl, MultipartFormWithExpectContinue) {
  Stack stack(config());
  images::Png small;
  fs::path smallFile = workDir() / "small.png";
  writeFile(smallFile, images::Encode(small));
  // curl asks for "100 Continue" by itself above 1 MiB; below that it is asked for explicitly.
  images::Png big;
  big.Seed = 3;
  // 3 << 19 is 1,572,864 bytes, or 1.5 MiB, enough for curl to send Expect unasked. A tEXt chunk
  // is not compressed, so the size stays. The zero byte between keyword and text is built
  // separately, since a plain literal would end there.
  big.Extra = {{"tEXt", "Comment" + std::string(1, '\0') + std::string(3 << 19, 'q')}};
  fs::path bigFile = workDir() / "big.png";
  writeFile(bigFile, images::Encode(big));
  images::Png old;
  // 64x32 pixels: a valid PNG that only the size rule refuses.
  old.Height = 32;
  fs::path oldFile = workDir() / "old.png";
  writeFile(oldFile, images::Encode(old));

  for (const auto& [file, extra] : std::vector<std::pair<fs::path, std::string>>{
           {smallFile, "-H 'Expect: 100-continue'"}, {bigFile, ""}}) {
    SCOPED_TRACE(file.string());
    Upload u = curl(stack, file, extra);
    EXPECT_EQ(u.Status, "200");
    EXPECT_EQ(u.Body, "Skin updated successfully");
    // In curl's trace ">" marks lines sent and "<" lines received, so these two checks show that
    // the question was asked and answered.
    EXPECT_NE(u.Verbose.find("> Expect: 100-continue"), std::string::npos) << u.Verbose;
    EXPECT_NE(u.Verbose.find("< HTTP/1.1 100 Continue"), std::string::npos) << u.Verbose;
    std::string content = readFile(file);
    // The file is stored under the SHA-1 of its bytes and must be identical to the upload, extra
    // chunk included. The profile row then names the same digest.
    EXPECT_EQ(readFile(textures_ / crypto::Sha1Hex(content)), content);
    EXPECT_EQ(
        db().Value("SELECT skin_hash FROM profiles WHERE user_id = $1", {std::to_string(userID_)}),
        crypto::Sha1Hex(content));
  }
  // The refusal must reach curl as a normal answer with its reason, also when the upload began
  // with Expect.
  Upload u = curl(stack, oldFile, "-H 'Expect: 100-continue'");
  EXPECT_EQ(u.Status, "400");
  EXPECT_EQ(u.Body, "skin must be 64x64 pixels\n");
}

}  // namespace
