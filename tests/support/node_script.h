#pragma once

// Running a JavaScript snippet under node against the test peers' modules (tests/peers).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace testsupport {

inline const std::string kPeerModules =
    std::string(PROJECT_SOURCE_DIR) + "/tests/peers/node_modules";

inline bool HaveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// `env` as shell assignments to put before a command ("K='v' ..."), so that only the child's
// environment has them.
inline std::string ShellAssignments(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [k, v] : env) {
    out += k + "='";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += "' ";
  }
  return out;
}

// Runs `script` with node, data passed in environment variables, and returns its standard output
// parsed as JSON; a failing run or output that is not JSON fails the test.
inline boost::json::value RunNodeScript(const std::string& script,
                                        const std::map<std::string, std::string>& env = {}) {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("peer-" + std::to_string(::getpid()) + ".js");
  std::ofstream(file) << script;
  auto childEnv = env;
  childEnv["NODE_PATH"] = kPeerModules;
  std::string command = ShellAssignments(childEnv) + "node " + file.string();
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  int status = p != nullptr ? ::pclose(p) : -1;
  fs::remove(file);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node failed: " << out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  EXPECT_FALSE(ec) << "node printed: " << out;
  return v;
}

}  // namespace testsupport
