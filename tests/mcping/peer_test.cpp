#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>

#include "lib/mcping/ares_resolver.h"
#include "lib/mcping/ping.h"
#include "lib/mcping/status.h"
#include "test_servers.h"

extern char** environ;

namespace mcping {
namespace {

namespace json = boost::json;

std::string findNode() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The minecraft-protocol server run by node, talking JSON lines on its standard output.
class NodePeer {
 public:
  NodePeer(const std::string& node, const std::string& options) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = std::string(PROJECT_SOURCE_DIR) + "/tests/mcping/status_peer.js";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("NODE_PATH=")) env.emplace_back(*e);
    env.push_back(std::string("NODE_PATH=") + PROJECT_SOURCE_DIR + "/tests/peers/node_modules");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {node, script, options};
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

  ~NodePeer() {
    ::close(in_);
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }

  // The next JSON line, or null after 30 s without one.
  json::value Next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return nullptr;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffer_;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = findNode();
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(std::string(PROJECT_SOURCE_DIR) +
                                        "/tests/peers/node_modules/minecraft-protocol"))
        << "run npm install in tests/peers";
  }

  // Starts the peer, pings it and returns the result and the handshake the peer saw.
  std::pair<base::Result<PingResult>, json::value> pingPeer(const json::object& options) {
    NodePeer peer(node, json::serialize(options));
    json::value hello = peer.Next();
    if (!hello.is_object() || !hello.as_object().contains("port")) {
      ADD_FAILURE() << "peer did not start: " << json::serialize(hello);
      return {base::Fail("no peer"), nullptr};
    }
    port = static_cast<std::uint16_t>(hello.at("port").to_number<int>());
    boost::asio::io_context ctx;
    auto resolver = AresResolver::Create(ctx.get_executor());
    if (!resolver) {
      ADD_FAILURE() << resolver.error().Text();
      return {base::Fail("no resolver"), nullptr};
    }
    PingClient client(**resolver);
    auto r = testing::RunAwaitable<base::Result<PingResult>>(
        ctx, [&] { return client.Ping(fmt::format("127.0.0.1:{}", port)); });
    json::value handshake = peer.Next();
    resolver->reset();
    ctx.restart();
    ctx.run();
    return {std::move(r), std::move(handshake)};
  }

  std::string node;
  std::uint16_t port = 0;
};

TEST_F(PeerTest, StatusOfARealServer) {
  auto [r, handshake] = pingPeer({{"motd", "A \u00a7lbold\u00a7r server"},
                                  {"maxPlayers", 50},
                                  {"playerCount", 3},
                                  {"version", "1.20.2"}});
  ASSERT_TRUE(r) << r.error().Text();
  auto status = DecodeStatus(r->StatusJSON);
  ASSERT_TRUE(status) << status.error().Text() << "\n" << r->StatusJSON;
  EXPECT_EQ(status->Motd(), "A \x1b[1mbold\x1b[0m server\x1b[0m");
  EXPECT_EQ(status->Players.Max, 50);
  EXPECT_EQ(status->Players.Online, 3);
  EXPECT_EQ(status->Version.Name, "1.20.2");
  EXPECT_EQ(status->Version.Protocol, 764);
  EXPECT_GE(r->LatencyMillis(), 0);

  ASSERT_TRUE(handshake.is_object()) << json::serialize(handshake);
  const auto& hs = handshake.at("handshake");
  EXPECT_EQ(hs.at("host").as_string(), "127.0.0.1");
  EXPECT_EQ(hs.at("port").to_number<int>(), port);
  EXPECT_EQ(hs.at("protocol").to_number<int>(), 764);
  EXPECT_EQ(hs.at("nextState").to_number<int>(), 1);
}

TEST_F(PeerTest, VersionFollowsOurProtocolAndFormattedMotd) {
  // With version false the peer answers with the version of the protocol number we sent.
  json::object motd =
      json::parse(
          R"({"text":"Hello ","color":"gold","bold":true,"extra":[{"text":"World","color":"aqua"}]})")
          .as_object();
  auto [r, handshake] = pingPeer({{"version", false}, {"motdMsg", motd}, {"maxPlayers", 7}});
  ASSERT_TRUE(r) << r.error().Text();
  auto status = DecodeStatus(r->StatusJSON);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Version.Name, "1.20.2");
  EXPECT_EQ(status->Version.Protocol, 764);
  EXPECT_EQ(status->Players.Max, 7);
  EXPECT_EQ(status->Players.Online, 0);
  EXPECT_EQ(status->Motd(), "\x1b[1;33mHello \x1b[96mWorld\x1b[0m\x1b[0m");
}

}  // namespace
}  // namespace mcping
