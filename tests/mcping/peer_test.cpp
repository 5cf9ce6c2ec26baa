/*
 * Runs PingClient and DecodeStatus end to end against a status server in a node process that needs
 * the minecraft-protocol package. The tests hand JSON options to pingPeer, which starts the
 * process, reads its port message, pings it over loopback and then reads its handshake message.
 * Both ends are compared: the status as decoded here and the handshake as the peer understood it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>

#include "lib/mcping/ares_resolver.h"
#include "lib/mcping/ping.h"
#include "lib/mcping/status.h"
#include "support/node_peer.h"
#include "test_servers.h"

namespace mcping {
namespace {

namespace json = boost::json;

class PeerTest : public ::testing::Test {
 protected:
  // A missing node skips the test, while node without the installed package fails it. Either macro
  // returns from here, and the test body then does not run.
  void SetUp() override {
    node = testsupport::FindNode();
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(std::filesystem::exists(std::string(PROJECT_SOURCE_DIR) +
                                        "/tests/peers/node_modules/minecraft-protocol"))
        << "run npm install in tests/peers";
  }

  // Starts the peer, pings it and returns the result and the handshake the peer saw.
  std::pair<base::Result<PingResult>, json::value> pingPeer(const json::object& options) {
    testsupport::NodePeer peer(node, "tests/mcping/status_peer.js", json::serialize(options));
    // The first message carries the port, so nothing can be pinged before it arrives. The
    // handshake comes as the second message, read after the ping.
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
    // The resolver goes while its context still exists. A context that ran out of work stays
    // stopped, so without restart() the last run() would return at once and leave queued handlers
    // unhandled.
    resolver->reset();
    ctx.restart();
    ctx.run();
    return {std::move(r), std::move(handshake)};
  }

  std::string node;
  // Kept by pingPeer so that a test can compare it with the port in the handshake.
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
  // The l code turns into ESC[1m and the r code into ESC[0m; a closing reset is added even though
  // the text was just reset.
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
  // Bold gold gives 1;33 and aqua gives 96. The child sits inside its parent's styling, hence two
  // resets at the end, one for each component.
  EXPECT_EQ(status->Motd(), "\x1b[1;33mHello \x1b[96mWorld\x1b[0m\x1b[0m");
}

}  // namespace
}  // namespace mcping
