// Start-up of the real executable with signing keys it cannot use: it reports the profile
// service's failure and ends with status 1 before any later check or the listener.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "stack.h"
#include "support/database.h"

namespace {

using namespace gameauthtest;

struct Exit {
  int Status = -1;
  std::vector<boost::json::object> Records;
};

// Runs the server with exactly these variables (MODPACKS_STORAGE_PATH left out, so a later check
// would speak if start-up went past the key), bounded in time.
Exit runServer(const std::string& databaseUrl, const std::string& keyPath) {
  std::string cmd = "timeout 30 env -i DATABASE_URL='" + databaseUrl + "' RSA_PRIVATE_KEY_PATH='" +
                    keyPath + "' APP_DOMAIN=example.org " + SERVER_BINARY + " 2>/dev/null";
  Exit e;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return e;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  e.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) e.Records.push_back(v.as_object());
  }
  return e;
}

TEST(Startup, UnusableSigningKeyEndsTheProcess) {
  std::string url = testsupport::FreshDatabase("gameauth_startup");
  fs::path dir = workDir() / "startup";
  fs::create_directories(dir);
  writeFile(dir / "text.pem", "no key in here\n");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "absent.pem", "failed to read private key file: open " +
                               (dir / "absent.pem").string() + ": no such file or directory"},
      {dir / "text.pem", "failed to parse PEM block containing the key"},
      {keys().Ec, "key is not an RSA private key"},
  };
  for (const auto& [key, error] : cases) {
    Exit e = runServer(url, key.string());
    EXPECT_EQ(e.Status, 1) << key;
    ASSERT_FALSE(e.Records.empty()) << key;
    const auto& last = e.Records.back();
    EXPECT_EQ(last.at("level").as_string(), "ERROR");
    EXPECT_EQ(last.at("msg").as_string(), "Failed to create profile service");
    EXPECT_EQ(last.at("error").as_string(), error);
    for (const auto& r : e.Records)
      EXPECT_EQ(std::string(r.at("msg").as_string()).find("MODPACKS_STORAGE_PATH"),
                std::string::npos);
  }
}

}  // namespace
