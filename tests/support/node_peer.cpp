/*
 * Finds node on PATH and runs a script with it as a child process whose standard input and output
 * are pipes, then hands back what it prints one JSON line at a time. The constructor starts the
 * child, Next() moves its output through buffer_, and the destructor closes its input, terminates
 * it and reaps it.
 */
#include "support/node_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {

std::string FindNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty element of PATH means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

NodePeer::NodePeer(const std::string& node, const std::string& script,
                   const std::string& argument) {
  int out[2], in[2];
  // Close-on-exec leaves the child just the copies made below as its descriptors 0 and 1.
  // Otherwise it would inherit the write end of its own input and never see that input end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("NODE_PATH=")) env.emplace_back(*e);
  env.push_back(std::string("NODE_PATH=") + PROJECT_SOURCE_DIR + "/tests/peers/node_modules");
  // These pointers lead into the strings of env, so env must not change from here until the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {node, std::string(PROJECT_SOURCE_DIR) + "/" + script, argument};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  out_ = out[0];
  in_ = in[1];
  if (rc != 0) throw std::runtime_error("posix_spawn");
}

NodePeer::~NodePeer() {
  ::close(in_);
  ::kill(pid_, SIGTERM);
  int status;
  ::waitpid(pid_, &status, 0);
  ::close(out_);
}

boost::json::value NodePeer::Next() {
  for (;;) {
    // A read can bring several lines or a part of one. What follows the newline stays in buffer_
    // for the next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return boost::json::parse(line);
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) return nullptr;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return nullptr;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace testsupport
