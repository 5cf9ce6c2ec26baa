#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <string>

namespace testsupport {

// The node executable found on PATH, or empty when node is not installed.
std::string FindNode();

// A script of the tests run by node with the test peers' modules (tests/peers/node_modules),
// talking JSON lines on its standard output; stopped when the object goes.
class NodePeer {
 public:
  // `script` relative to the source tree, e.g. "tests/mcping/status_peer.js"; `argument` is
  // handed to it as its one command-line argument.
  NodePeer(const std::string& node, const std::string& script, const std::string& argument);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // The next JSON line it prints, or null after 30 s without one.
  boost::json::value Next();

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffer_;
};

}  // namespace testsupport
